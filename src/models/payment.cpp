/*
 * Builds payment records and converts them to and from JSON. The constructor is the one place that
 * normalises source type, direction and amount, so from_dict only collects loosely typed values
 * and hands them over.
 */
#include "models/payment.h"

#include <nlohmann/json.hpp>

#include "models/record_values.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::models {

Payment::Payment(PaymentFields fields) : PaymentFields(std::move(fields)) {
  // The source type is settled before the direction, which is derived from it: an unknown type
  // with no direction ends as "invoice" and "in".
  if (!is_one_of(SOURCE_TYPES, source_type)) source_type = "invoice";
  if (!is_one_of(DIRECTIONS, direction)) direction = source_type == "spending" ? "out" : "in";
  amount = utils::round2(coerce_float(json(amount), 0.0));
}

json Payment::to_dict() const {
  json out = json::object();
  out["id"] = json_or_null(id);
  out["source_type"] = source_type;
  out["source_id"] = source_id;
  out["direction"] = direction;
  // Rounded again because `amount` is a public field that may have been changed since
  // construction.
  out["amount"] = utils::round2(amount);
  out["payment_date"] = payment_date;
  out["method"] = method;
  out["reference"] = reference;
  out["notes"] = notes;
  out["created_at"] = json_or_null(created_at);
  return out;
}

Payment Payment::from_dict(const json& data) {
  // Comes before the object check, so null and other empty values give the default payment instead
  // of throwing.
  if (is_empty(data)) return Payment();
  require_object(data, "Payment");
  PaymentFields fields;
  // Takes JSON integers only: an id given as the text "12" is dropped, whereas `source_id` below
  // goes through the looser utils::to_int.
  fields.id = optional_int_at(data, "id");
  fields.created_at = optional_text_at(data, "created_at");
  fields.source_type = nonempty_text_at(data, "source_type", "invoice");
  // Empty text is outside DIRECTIONS, which makes the constructor derive the direction.
  fields.direction = nonempty_text_at(data, "direction", "");
  fields.payment_date = nonempty_text_at(data, "payment_date", "");
  fields.method = nonempty_text_at(data, "method", "");
  fields.reference = nonempty_text_at(data, "reference", "");
  fields.notes = nonempty_text_at(data, "notes", "");
  if (const json* source_id = find_key(data, "source_id")) {
    fields.source_id = utils::to_int(*source_id).value_or(0);
  }
  if (const json* amount = find_key(data, "amount")) fields.amount = coerce_float(*amount, 0.0);
  return Payment(std::move(fields));
}

}  // namespace qv::models
