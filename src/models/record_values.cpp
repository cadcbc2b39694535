/*
 * Supplies the lookups and conversions that the record factories share. The functions ending in
 * _at find a key and pass its value to a converter, and they differ in what counts as absent: some
 * use the fallback only for a missing key, the nonempty ones for any empty value too. The
 * converters mostly answer bad input with none or a fallback; require_object and required_number
 * throw.
 */
#include "models/record_values.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "utils/pyconv.h"

namespace qv::models {

const json* find_key(const json& data, std::string_view key) {
  // Keeps the lookup from running on a list or scalar, which simply has no keys. The pointer
  // returned below points into `data` and is valid only while that element exists.
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

void require_object(const json& data, std::string_view record) {
  if (!data.is_object()) {
    throw std::invalid_argument(std::string(record) + ".from_dict needs a dictionary, not " +
                                std::string(data.type_name()));
  }
}

bool is_empty(const json& value) { return !utils::truthy(value); }

std::string text_form(const json& value) { return utils::to_str(value); }

std::string text_value(const json& value) { return value.is_null() ? "" : text_form(value); }

std::optional<std::string> optional_text_value(const json& value) {
  if (value.is_null()) return std::nullopt;
  return text_form(value);
}

std::optional<int64_t> optional_int_value(const json& value) {
  // Tested before the signed case because is_number_integer is also true for unsigned values.
  // Without the range check, 2^63 would turn into a negative number.
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  // A float is not converted, even a whole one: 5.0 gives none, as do booleans and text.
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::string text_at(const json& data, std::string_view key, std::string_view fallback) {
  const json* value = find_key(data, key);
  // The fallback is for a missing key only; a null that is present gives empty text.
  return value ? text_value(*value) : std::string(fallback);
}

std::optional<std::string> optional_text_at(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  return value ? optional_text_value(*value) : std::nullopt;
}

std::string nonempty_text_at(const json& data, std::string_view key, std::string_view fallback) {
  const json* value = find_key(data, key);
  // Null, empty text, 0 and false all take the fallback here, so a zero never becomes the text
  // "0".
  if (!value || is_empty(*value)) return std::string(fallback);
  return text_form(*value);
}

std::optional<std::string> nonempty_text_or_none_at(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  if (!value || is_empty(*value)) return std::nullopt;
  return text_form(*value);
}

std::optional<int64_t> optional_int_at(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  return value ? optional_int_value(*value) : std::nullopt;
}

json json_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

json json_or_null(const std::optional<int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

json json_or_null(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json json_or_null(const std::optional<utils::DateTime>& value) {
  return value ? json(utils::isoformat(*value)) : json(nullptr);
}

double required_number(const json& value, std::string_view key) {
  std::optional<double> number = utils::to_float(value);
  if (!number) {
    throw std::invalid_argument(std::string(key) + " is not a number: " + utils::to_str(value));
  }
  return *number;
}

double coerce_float(const json& value, double fallback) {
  if (value.is_null()) return fallback;
  // Without this a true or false would not count as a missing amount; it takes the fallback, as
  // null does.
  if (value.is_boolean()) return fallback;
  if (value.is_number()) return utils::to_float(value).value_or(fallback);
  if (!value.is_string()) return fallback;
  std::string text = value.get<std::string>();
  for (char& c : text) {
    // Accepts a decimal comma: "12,5" is parsed as "12.5".
    if (c == ',') c = '.';
  }
  return utils::parse_float(text).value_or(fallback);
}

}  // namespace qv::models
