// What the hub's rules say of one pushed row: the one place the push reads the series, number,
// link, chain, rectification and removal rules in, and in that order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hub_server/rectification_rule.h"
#include "utils/json_fwd.h"

namespace qv::hub {

struct InvoiceLink;

// One pushed row as the rules read it.
struct PushedRow {
  const std::string& table;
  const std::string& op;
  const std::string& uid;
  // The key its number reads as ("issuer|series|number"), from the record for an invoice.
  const std::string& key;
  // An invoice's record (none for a removal or another table).
  const std::optional<InvoiceLink>& link;
  const std::string& payload_text;
  // What the hub holds of the row: origin_device_id, version, op, annulled, doc_key,
  // hash_value; null for none.
  const json& stored;
  // The installation whose chain it joins: the pusher, or the device in a retired one's place.
  const std::string& owner;
  bool from_retired;
  // A retired device whose successor opened the chain: that device continues it.
  bool successor_recovered;
  // Another quote at the hub holds its number.
  bool other_quote;
};

struct Verdict {
  // The refusal, none when the row is taken.
  std::optional<std::string> reason;
  // Refused for what it is, after its number and place passed: it keeps its place in its chain.
  bool in_place = false;
  // For "series_taken": the installation the series belongs to.
  std::string series_owner;
  // Taken: the rectificatives a cancellation the agency holds leaves standing under its invoice,
  // each named to the pusher with the act that makes the books agree.
  std::vector<StandingRectificative> left_standing = {};
};

Verdict judge(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
              const PushedRow& row);

}  // namespace qv::hub
