/*
 * Reads dynamic JSON values into plain C++ ones by testing the type before converting. The lenient
 * readers settle absence first through truthy(), so null and empty values reach a default before
 * any conversion; to_id throws and calendar_day answers none for what they cannot read. Results
 * are copies and outlive the value read.
 */
#include "utils/json_values.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::utils {

int64_t to_id(const json& value) {
  // Stays empty for a float such as 3.0 and for null, so the one throw below serves them too.
  std::optional<int64_t> id;
  // An unsigned number beyond the signed range names no id; it never wraps to a negative one.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      id = static_cast<int64_t>(value.get<uint64_t>());
    }
  } else if (value.is_number_integer()) {
    // is_number_integer() is also true for unsigned numbers, so the unsigned test has to come
    // first.
    id = value.get<int64_t>();
  }
  if (value.is_string()) id = parse_int(value.get<std::string>());
  if (!id) throw std::invalid_argument("not a whole number: " + quoted_prefix(to_str(value)));
  return *id;
}

std::optional<std::string> calendar_day(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = strip(value.get_ref<const std::string&>());
  const std::string day = text.substr(0, 10);
  // "2026-01-31" passes on the date alone; "2026-01-31xyz" is longer than its ten-character day,
  // so the whole must also read as a date-time.
  if (!parse_iso_date(day) || (text.size() > day.size() && !parse_iso_datetime(text))) {
    return std::nullopt;
  }
  return day;
}

std::string text_or_empty(const json& value) {
  if (!truthy(value)) return "";
  return value.is_string() ? value.get<std::string>() : to_str(value);
}

double number_or_zero(const json& value) {
  if (!truthy(value)) return 0.0;
  const std::optional<double> number = to_float(value);
  if (!number) throw std::invalid_argument("could not convert to a number: " + value.dump());
  return *number;
}

json field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

std::optional<std::string> text_or_none(const json& value) {
  std::string text = text_or_empty(value);
  if (text.empty()) return std::nullopt;
  return text;
}

json object_or_empty(const json& value) { return truthy(value) ? value : json::object(); }

json list_or_empty(const json& value) { return truthy(value) ? value : json::array(); }

}  // namespace qv::utils
