// The identification of the invoicing system (the AEAT's SistemaInformatico block) that every
// chained invoice, annulment and event record carries.
#pragma once

#include <optional>
#include <string>

#include "config/verifactu_config.h"
#include "models/kept_values.h"
#include "utils/json_fwd.h"

namespace qv::models {

// A SystemInfo built without arguments carries the configured identification: the values of
// the configured system identification and the usage flags of config::system_usage_flags for a
// single issuer; callers that know the issuer count set indicador_multiples_ot from those flags.
struct SystemInfo {
  std::string producer_name = config::get_verifactu_config().producer_name;
  std::string producer_nif = config::get_verifactu_config().producer_nif;
  std::string system_name = config::get_verifactu_config().system_name;
  std::string system_id = config::get_verifactu_config().system_id;
  std::string version = config::get_verifactu_config().version;
  std::string installation_number = config::get_verifactu_config().installation_number;
  bool verifactu_only = config::system_usage_flags().verifactu_only;
  bool other_use = config::system_usage_flags().other_use;
  bool multi_ot = config::system_usage_flags().multi_ot;
  bool indicador_multiples_ot = config::system_usage_flags().indicador_multiples_ot;
  // The values from_fields took that were neither text for a text field nor a boolean for a
  // flag, for to_dict.
  KeptValues kept;

  // The ten fields in declaration order, as held.
  json to_dict() const;
  // The entries of a dictionary as named fields, the missing ones at their defaults; fails
  // (std::invalid_argument) on a key that is not one of the ten fields.
  static SystemInfo from_fields(const json& fields);

  bool operator==(const SystemInfo&) const = default;
};

// The `system_info` value of a chained record's dictionary (nullptr: the key is missing): a
// non-empty value through SystemInfo::from_fields, a missing or empty one none.
std::optional<SystemInfo> read_system_info(const json* value);

// The configured identification, SystemInfo{} built once per process.
const SystemInfo& configured_system_info();

}  // namespace qv::models
