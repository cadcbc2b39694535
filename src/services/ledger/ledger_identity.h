// The ledger's shared small pieces: its refusal type, euros to cents, the date check, and the
// posting a document should have now with its canonical lines and its identity (fingerprint).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::services {

// Every refused ledger operation: a lower snake-case reason (also the message) and its named
// details.
class LedgerError : public std::runtime_error {
 public:
  explicit LedgerError(const std::string& reason, json details = json::object())
      : std::runtime_error(reason), reason_(reason), details_(std::move(details)) {}
  const std::string& reason() const { return reason_; }
  const json& details() const { return details_; }

 private:
  std::string reason_;
  json details_;
};

// The entry a source document should have now; lines are maps with "account", "debit",
// "credit" (cents), "party_nif", "party_name", "memo".
struct Posting {
  std::string issuer_nif;
  std::string entry_date;
  std::string description;
  json lines = json::array();
  std::string source_ref;
  std::vector<std::string> warnings;
};

// Euros (text with a point or a comma, an integer, a float through its shortest text, or
// null) to cents, halves away from zero. Throws LedgerError "bad_amount" {value} for a boolean,
// anything that is not a number, and a magnitude beyond 2^53 - 1 cents.
int64_t to_cents(const json& value);
// Cents to euros, exact below 2^53.
double from_cents(int64_t cents);

// The date of the value's first ten characters in an ISO 8601 calendar or week form, as
// YYYY-MM-DD. Throws LedgerError "bad_date" {value} (the value uncut).
std::string iso_date(const json& value);
// The next calendar day of an accepted date; a plain error for 9999-12-31 or an unreadable one.
std::string day_after(const std::string& iso);

// Each line with one positive side (net of debit and credit) and all six keys; lines that net
// to zero dropped. Amounts must be integers (floats are cut toward zero); other text throws
// std::invalid_argument.
json normalise_lines(const json& lines);

// SHA-256 (lower-case hex) of the posting's identity: issuer, date and the sorted multiset of
// (account, debit, credit, party tax ID) of its normalised lines.
std::string fingerprint(const Posting& posting);

// The text form of a value: null as "", text as it is, anything else as str() gives it.
std::string ledger_text(const json& value);

// {ok: false, reason} with each of the refusal's details as a further key when asked for.
json refusal_answer(const LedgerError& error, bool with_details = true);

// A sum of cents as a JSON integer, or as its decimal text beyond 64 bits.
json cents_json(__int128 cents);

}  // namespace qv::services
