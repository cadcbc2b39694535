/*
 * Turns a chain link into JSON and back, and completes it on construction. from_dict collects the
 * fields and hands them to the constructor, which fills in the time and the system identification
 * where they are absent.
 */
#include "models/verifactu_record.h"

#include <nlohmann/json.hpp>

#include "models/record_values.h"
#include "utils/timezone.h"

namespace qv::models {
VerifactuRecord::VerifactuRecord(VerifactuRecordFields fields)
    : VerifactuRecordFields(std::move(fields)) {
  if (!generation_timestamp) generation_timestamp = RecordTimestamp(utils::now_madrid());
  if (!system_info) system_info = SystemInfo();
}

json VerifactuRecord::to_dict() const {
  json out = json::object();
  out["invoice"] = invoice.to_dict();
  out["hash_value"] = hash_value;
  out["previous_hash"] = previous_hash;
  out["previous_invoice_number"] = previous_invoice_number;
  out["previous_invoice_date"] = previous_invoice_date;
  out["generation_timestamp"] = generation_timestamp_json(generation_timestamp);
  // The constructor sets system_info, but the member is public and can be cleared later. It is
  // then written as an empty object, which from_dict reads as absent and fills again.
  out["system_info"] = system_info ? system_info->to_dict() : json::object();
  return out;
}

VerifactuRecord VerifactuRecord::from_dict(const json& data) {
  require_object(data, "VerifactuRecord");
  const json* invoice = find_key(data, "invoice");
  // Only a missing `invoice` becomes an empty object; an explicit null goes to Invoice::from_dict
  // as it is.
  VerifactuRecordFields fields{.invoice = Invoice::from_dict(invoice ? *invoice : json::object())};
  fields.hash_value = text_at(data, "hash_value", "");
  fields.previous_hash = text_at(data, "previous_hash", "");
  fields.previous_invoice_number = text_at(data, "previous_invoice_number", "");
  fields.previous_invoice_date = text_at(data, "previous_invoice_date", "");
  fields.generation_timestamp = read_generation_timestamp(find_key(data, "generation_timestamp"));
  fields.system_info = read_system_info(find_key(data, "system_info"));
  return VerifactuRecord(std::move(fields));
}

}  // namespace qv::models
