// One link of the invoice chain: an invoice with its fingerprint, the previous link's
// fingerprint, number and date, the generation time and the system identification.
#pragma once

#include <optional>
#include <string>

#include "models/invoice.h"
#include "models/record_timestamp.h"
#include "models/system_info.h"
#include "utils/json_fwd.h"

namespace qv::models {

struct VerifactuRecordFields {
  Invoice invoice;
  std::string hash_value;
  // Empty for the first record of a chain.
  std::string previous_hash;
  std::string previous_invoice_number;
  std::string previous_invoice_date;
  std::optional<RecordTimestamp> generation_timestamp;
  std::optional<SystemInfo> system_info;

  bool operator==(const VerifactuRecordFields&) const = default;
};

struct VerifactuRecord : VerifactuRecordFields {
  // Fills an absent generation timestamp with now_madrid() and an absent identification with
  // the configured one.
  VerifactuRecord(VerifactuRecordFields fields);  // NOLINT

  json to_dict() const;
  // Fails (std::invalid_argument) when `data` is not an object, when `system_info` is a
  // non-empty value that is not an object or names an unknown field, and when the invoice's
  // reader fails (a null `invoice` included).
  static VerifactuRecord from_dict(const json& data);

  bool operator==(const VerifactuRecord&) const = default;
};

}  // namespace qv::models
