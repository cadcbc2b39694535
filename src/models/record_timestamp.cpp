/*
 * Keeps a stored timestamp's exact text while also offering it as a date-time. The text is held
 * only where formatting the date-time would not reproduce it, and text() relies on that to choose
 * its source.
 */
#include "models/record_timestamp.h"

#include <nlohmann/json.hpp>

#include "models/invoice.h"

namespace qv::models {

RecordTimestamp RecordTimestamp::kept_text(std::string text, std::optional<utils::DateTime> value) {
  RecordTimestamp stamp;
  stamp.value_ = std::move(value);
  // Dropping a text equal to the ISO form lets a stamp read from storage compare equal to one
  // built from the same date-time.
  if (!stamp.value_ || utils::isoformat(*stamp.value_) != text) stamp.text_ = std::move(text);
  return stamp;
}

std::string RecordTimestamp::text() const {
  return text_.empty() && value_ ? utils::isoformat(*value_) : text_;
}

std::optional<RecordTimestamp> read_generation_timestamp(const json* value) {
  if (!value) return std::nullopt;
  if (auto parsed = safe_parse_date(*value)) {
    return RecordTimestamp::kept_text(value->get<std::string>(), parsed);
  }
  if (value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return RecordTimestamp::kept_text(value->get<std::string>());
  }
  return std::nullopt;
}

json generation_timestamp_json(const std::optional<RecordTimestamp>& value) {
  return value ? json(value->text()) : json(nullptr);
}

}  // namespace qv::models
