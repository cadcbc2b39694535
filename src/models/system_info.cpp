/*
 * Converts the system identification to and from JSON by looping over two tables that pair each
 * key with a pointer to its member, one for texts and one for flags. Values of an unexpected kind
 * travel in `kept` from from_fields to to_dict.
 */
#include "models/system_info.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "models/record_values.h"
#include "utils/pyconv.h"

namespace qv::models {
namespace {

using TextField = std::string SystemInfo::*;
using FlagField = bool SystemInfo::*;

// A new text member needs a row here: without one, to_dict leaves it out and from_fields rejects
// its key as unknown. FLAG_FIELDS works the same way for booleans.
constexpr std::pair<const char*, TextField> TEXT_FIELDS[] = {
    {"producer_name", &SystemInfo::producer_name},
    {"producer_nif", &SystemInfo::producer_nif},
    {"system_name", &SystemInfo::system_name},
    {"system_id", &SystemInfo::system_id},
    {"version", &SystemInfo::version},
    {"installation_number", &SystemInfo::installation_number},
};

constexpr std::pair<const char*, FlagField> FLAG_FIELDS[] = {
    {"verifactu_only", &SystemInfo::verifactu_only},
    {"other_use", &SystemInfo::other_use},
    {"multi_ot", &SystemInfo::multi_ot},
    {"indicador_multiples_ot", &SystemInfo::indicador_multiples_ot},
};

}  // namespace

const SystemInfo& configured_system_info() {
  // Built on the first call and not refreshed afterwards, so a later change of configuration does
  // not show in it.
  static const SystemInfo configured;
  return configured;
}

// VerifactuRecord's constructor replaces the "none" returned here with the configured
// identification.
std::optional<SystemInfo> read_system_info(const json* value) {
  if (!value || is_empty(*value)) return std::nullopt;
  return SystemInfo::from_fields(*value);
}

json SystemInfo::to_dict() const {
  json out = json::object();
  for (const auto& [key, field] : TEXT_FIELDS) out[key] = kept.form(key, this->*field);
  for (const auto& [key, field] : FLAG_FIELDS) out[key] = kept.form(key, this->*field);
  return out;
}

SystemInfo SystemInfo::from_fields(const json& fields) {
  if (!fields.is_object()) {
    throw std::invalid_argument("system_info must be a dictionary, not " +
                                std::string(fields.type_name()));
  }
  SystemInfo info;
  for (const auto& [key, value] : fields.items()) {
    bool known = false;
    for (const auto& [name, field] : TEXT_FIELDS) {
      if (key == name) {
        info.*field = info.kept.text_at(fields, key, "");
        known = true;
      }
    }
    for (const auto& [name, field] : FLAG_FIELDS) {
      if (key == name) {
        info.*field = info.kept.flag(key, value);
        known = true;
      }
    }
    if (!known) throw std::invalid_argument("SystemInfo has no field " + key);
  }
  return info;
}

}  // namespace qv::models
