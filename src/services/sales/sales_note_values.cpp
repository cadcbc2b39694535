/*
 * Treats JSON values by truthiness, so whatever counts as false reads as "not given" or "", while
 * required_int turns unreadable input into an exception rather than a default.
 */
#include "services/sales/sales_note_values.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/pyconv.h"

namespace qv::services::sales_note_values {

bool given(const json& data, const char* key) {
  return data.is_object() && data.contains(key) && utils::truthy(data.at(key));
}

std::string text_form(const json& value) {
  if (!utils::truthy(value)) return "";
  return utils::to_str(value);
}

std::string text_of(const json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) return "";
  return text_form(data.at(key));
}

int64_t required_int(const json& value, const char* what) {
  // Booleans are turned away before to_int sees them, so true is an error, not id 1.
  const std::optional<int64_t> read = value.is_boolean() ? std::nullopt : utils::to_int(value);
  if (!read) {
    throw std::invalid_argument(std::string(what) + " is not an integer: " + utils::to_str(value));
  }
  return *read;
}

}  // namespace qv::services::sales_note_values
