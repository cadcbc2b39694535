// The identification of the invoicing system (the AEAT's SistemaInformatico block) that every
// chained invoice, annulment and event record carries.
#pragma once

#include <optional>
#include <string>

#include "utils/json_fwd.h"

namespace qv::models {

struct SystemInfo;

// The configured identification: the values of the configured system identification and the
// usage flags of config::system_usage_flags for a single issuer. Built once per process.
const SystemInfo& configured_system_info();

// A SystemInfo built without arguments carries the configured identification; callers that know
// the issuer count set indicador_multiples_ot from config::system_usage_flags.
struct SystemInfo {
  std::string producer_name = configured_system_info().producer_name;
  std::string producer_nif = configured_system_info().producer_nif;
  std::string system_name = configured_system_info().system_name;
  std::string system_id = configured_system_info().system_id;
  std::string version = configured_system_info().version;
  std::string installation_number = configured_system_info().installation_number;
  bool verifactu_only = configured_system_info().verifactu_only;
  bool other_use = configured_system_info().other_use;
  bool multi_ot = configured_system_info().multi_ot;
  bool indicador_multiples_ot = configured_system_info().indicador_multiples_ot;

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

}  // namespace qv::models
