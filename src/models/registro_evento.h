// The records of the event chain kept in the local compliance mode: one system event, the
// summary of a period's events, and the event type codes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/record_timestamp.h"
#include "models/system_info.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {

// The eleven system event codes and the summary type, in the order the page shows them.
inline constexpr std::array<std::string_view, 12> EVENT_TYPES = {
    "SIF_ARRANQUE_NO_VERIFACTU",
    "SIF_APAGADO",
    "LANZA_DETECCION_ANOMALIA_FACTURACION",
    "DETECCION_ANOMALIA_FACTURACION",
    "LANZA_DETECCION_ANOMALIA_EVENTOS",
    "DETECCION_ANOMALIA_EVENTOS",
    "RESTAURACION_COPIA",
    "EXPORTACION_REGISTROS_FACTURACION",
    "EXPORTACION_REGISTROS_EVENTOS",
    "FALLO_GENERACION_HUELLA_FIRMA",
    "CAMBIO_CONFIG_OT",
    "RegistroResumenEventos",
};

// The agency's code of an event type (TipoEvento of its event schema): "01" to "09" for the
// first nine, "10" for a summary, "90" for the program's own kinds and any other text.
std::string_view event_type_code(std::string_view event_type);

struct RegistroEventoFields {
  // One of EVENT_TYPES.
  std::string event_type;
  // Text keys and JSON values; null becomes an empty object once the record is built.
  json event_detail;
  std::string issuer_nif;
  std::string hash_value;
  // Empty for the first event of a chain.
  std::string previous_hash;
  std::string previous_event_id;
  bool is_first_record = false;
  std::optional<RecordTimestamp> generation_timestamp;
  std::optional<SystemInfo> system_info;

  bool operator==(const RegistroEventoFields&) const = default;
};

struct RegistroEvento : RegistroEventoFields {
  // Fills an absent timestamp (now_madrid()), identification (the configured one) and detail
  // (an empty object).
  RegistroEvento(RegistroEventoFields fields);  // NOLINT

  json to_dict() const;
  // Fails (std::invalid_argument) when `data` is not an object, when a non-empty
  // `event_detail` is neither an object nor a list of [key, value] pairs, and when a non-empty
  // `system_info` is not an object or names an unknown field.
  static RegistroEvento from_dict(const json& data);

  bool operator==(const RegistroEvento&) const = default;
};

struct RegistroResumenEventosFields {
  std::string issuer_nif;
  std::optional<utils::DateTime> period_start;
  std::optional<utils::DateTime> period_end;
  // Event type code to an integer count; null becomes an empty object once built.
  json event_counts;
  // "periodic_6h", "shutdown" or "cierre_no_registrado".
  std::string reason;
  std::string hash_value;
  std::string previous_hash;
  std::optional<RecordTimestamp> generation_timestamp;
  std::optional<SystemInfo> system_info;

  bool operator==(const RegistroResumenEventosFields&) const = default;
};

struct RegistroResumenEventos : RegistroResumenEventosFields {
  // As RegistroEvento, with event_counts in place of the detail.
  RegistroResumenEventos(RegistroResumenEventosFields fields);  // NOLINT

  json to_dict() const;
  // As RegistroEvento::from_dict, for `event_counts`; a missing `reason` gives "periodic_6h".
  static RegistroResumenEventos from_dict(const json& data);
  // The summary as an event of type "RegistroResumenEventos" of the same chain.
  RegistroEvento to_event() const;

  bool operator==(const RegistroResumenEventos&) const = default;
};

}  // namespace qv::models
