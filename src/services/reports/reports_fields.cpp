// How the report writers read the entries of the report data maps.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/reports/reports_service.h"
#include "utils/pyconv.h"

namespace qv::services::reports {

// The result is a reference into `map`, so it must not outlive that map. A key stored with null
// counts as present and is returned as it is; only an absent key or a non-map throws.
const json& required(const json& map, std::string_view key, std::string_view where) {
  if (!map.is_object()) throw std::invalid_argument(std::string(where) + " is not a map");
  const auto found = map.find(key);
  if (found == map.end()) {
    throw std::invalid_argument(std::string(where) + " has no '" + std::string(key) + "'");
  }
  return *found;
}

// Integers and floats both pass and come back as double, while a number held as text, such as
// "12", throws with the value quoted.
double required_number(const json& map, std::string_view key, std::string_view where) {
  const json& value = required(map, key, where);
  if (!value.is_number()) {
    throw std::invalid_argument("'" + std::string(key) + "' of " + std::string(where) +
                                " is not a number: " + utils::to_str(value));
  }
  return value.get<double>();
}

// An absent key and a null differ here: the first gives `fallback`, the second an empty text.
std::string text_field(const json& map, std::string_view key, std::string_view fallback) {
  if (!map.is_object()) return std::string(fallback);
  const auto found = map.find(key);
  if (found == map.end()) return std::string(fallback);
  if (found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return utils::to_str(*found);
}

}  // namespace qv::services::reports
