/*
 * Turns event-chain records into JSON dictionaries and back, and maps event type names to their
 * codes. Reading goes one way: from_dict rejects a non-object, reads each key into a plain fields
 * struct with the shared readers, and hands that struct to the constructor, which fills what is
 * still absent. Hashes are only carried here, not computed or compared. A period summary can also
 * be recast by to_event as an ordinary event, with its own data moved into the detail.
 */
#include "models/registro_evento.h"

#include <stdexcept>
#include <utility>

#include "models/invoice.h"
#include "models/record_values.h"
#include "utils/timezone.h"

namespace qv::models {
namespace {

// A new object with the entries of a mapping or of a list of [key, value] pairs; an empty
// value gives an empty object.
json read_mapping(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  // This test comes before the type checks, so null, false, 0 and empty text give an empty object
  // instead of an exception.
  if (!value || is_empty(*value)) return json::object();
  if (value->is_object()) return *value;
  json mapping = json::object();
  if (value->is_array()) {
    for (const json& pair : *value) {
      // The array and size tests must stay ahead of pair[0], which may not be indexed in a shorter
      // list.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
        throw std::invalid_argument(std::string(key) + " must be a dictionary");
      }
      // A repeated key keeps its last value: [["a", 1], ["a", 2]] gives {"a": 2}.
      mapping[pair[0].get<std::string>()] = pair[1];
    }
    return mapping;
  }
  throw std::invalid_argument(std::string(key) + " must be a dictionary, not " +
                              std::string(value->type_name()));
}

// The constructors replace only null, so a field can still hold a list or a number; this keeps the
// written form an object in that case too.
json copy_or_empty(const json& mapping) { return mapping.is_object() ? mapping : json::object(); }

// Only a missing key is settled here; a present value, null included, goes to safe_parse_date.
std::optional<utils::DateTime> read_date(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  return value ? safe_parse_date(*value) : std::nullopt;
}

json system_info_json(const std::optional<SystemInfo>& info) {
  return info ? info->to_dict() : json::object();
}

// The chain fields every event record fills when it is built without them.
template <typename Fields>
void fill_chain_fields(Fields& fields) {
  // A timestamp already present is kept, so a stored record read back does not take the time of
  // reading. Fields is deduced as the record type itself, whose inherited members are filled in
  // place.
  if (!fields.generation_timestamp)
    fields.generation_timestamp = RecordTimestamp(utils::now_madrid());
  if (!fields.system_info) fields.system_info = SystemInfo();
}

}  // namespace

// Matches by exact name, not by position in EVENT_TYPES, so reordering that list leaves the codes
// unchanged. "CAMBIO_CONFIG_OT" has no entry and gives "90", as does "sif_apagado" in lower case.
// The returned view points at a string literal and stays valid for the whole run.
std::string_view event_type_code(std::string_view event_type) {
  static constexpr std::pair<std::string_view, std::string_view> CODES[] = {
      {"SIF_ARRANQUE_NO_VERIFACTU", "01"},
      {"SIF_APAGADO", "02"},
      {"LANZA_DETECCION_ANOMALIA_FACTURACION", "03"},
      {"DETECCION_ANOMALIA_FACTURACION", "04"},
      {"LANZA_DETECCION_ANOMALIA_EVENTOS", "05"},
      {"DETECCION_ANOMALIA_EVENTOS", "06"},
      {"RESTAURACION_COPIA", "07"},
      {"EXPORTACION_REGISTROS_FACTURACION", "08"},
      {"EXPORTACION_REGISTROS_EVENTOS", "09"},
      {"RegistroResumenEventos", "10"},
  };
  for (const auto& [name, code] : CODES) {
    if (name == event_type) return code;
  }
  return "90";
}

RegistroEvento::RegistroEvento(RegistroEventoFields fields)
    : RegistroEventoFields(std::move(fields)) {
  fill_chain_fields(*this);
  // Only null is replaced; a detail of any other JSON type stays as given.
  if (event_detail.is_null()) event_detail = json::object();
}

// Writes the same keys that from_dict reads; a key renamed here must be renamed there too.
json RegistroEvento::to_dict() const {
  json out = json::object();
  out["event_type"] = event_type;
  out["event_detail"] = copy_or_empty(event_detail);
  out["issuer_nif"] = issuer_nif;
  out["hash_value"] = hash_value;
  out["previous_hash"] = previous_hash;
  out["previous_event_id"] = previous_event_id;
  out["is_first_record"] = is_first_record;
  out["generation_timestamp"] = generation_timestamp_json(generation_timestamp);
  out["system_info"] = system_info_json(system_info);
  return out;
}

RegistroEvento RegistroEvento::from_dict(const json& data) {
  // find_key also returns nullptr for a non-object, so without this check a list would quietly
  // become a record of defaults.
  require_object(data, "RegistroEvento");
  RegistroEventoFields fields;
  fields.event_type = text_at(data, "event_type", "");
  fields.event_detail = read_mapping(data, "event_detail");
  fields.issuer_nif = text_at(data, "issuer_nif", "");
  fields.hash_value = text_at(data, "hash_value", "");
  fields.previous_hash = text_at(data, "previous_hash", "");
  fields.previous_event_id = text_at(data, "previous_event_id", "");
  const json* first = find_key(data, "is_first_record");
  // Read by emptiness rather than type: 1 and true give true, while 0, null, empty text and a
  // missing key give false.
  fields.is_first_record = first && !is_empty(*first);
  fields.generation_timestamp = read_generation_timestamp(find_key(data, "generation_timestamp"));
  fields.system_info = read_system_info(find_key(data, "system_info"));
  return RegistroEvento(std::move(fields));
}

RegistroResumenEventos::RegistroResumenEventos(RegistroResumenEventosFields fields)
    : RegistroResumenEventosFields(std::move(fields)) {
  fill_chain_fields(*this);
  if (event_counts.is_null()) event_counts = json::object();
}

json RegistroResumenEventos::to_dict() const {
  json out = json::object();
  out["issuer_nif"] = issuer_nif;
  out["period_start"] = json_or_null(period_start);
  out["period_end"] = json_or_null(period_end);
  out["event_counts"] = copy_or_empty(event_counts);
  out["reason"] = reason;
  out["hash_value"] = hash_value;
  out["previous_hash"] = previous_hash;
  out["generation_timestamp"] = generation_timestamp_json(generation_timestamp);
  out["system_info"] = system_info_json(system_info);
  return out;
}

RegistroResumenEventos RegistroResumenEventos::from_dict(const json& data) {
  require_object(data, "RegistroResumenEventos");
  RegistroResumenEventosFields fields;
  fields.issuer_nif = text_at(data, "issuer_nif", "");
  fields.period_start = read_date(data, "period_start");
  fields.period_end = read_date(data, "period_end");
  fields.event_counts = read_mapping(data, "event_counts");
  // The fallback covers a missing key only; a stored null becomes empty text through text_value.
  fields.reason = text_at(data, "reason", "periodic_6h");
  fields.hash_value = text_at(data, "hash_value", "");
  fields.previous_hash = text_at(data, "previous_hash", "");
  fields.generation_timestamp = read_generation_timestamp(find_key(data, "generation_timestamp"));
  fields.system_info = read_system_info(find_key(data, "system_info"));
  return RegistroResumenEventos(std::move(fields));
}

// The hashes and timestamp are copied as they stand, so the event carries the summary's own hash,
// and previous_event_id stays empty. The named initialisers must follow the declaration order of
// RegistroEventoFields, or the call no longer compiles.
RegistroEvento RegistroResumenEventos::to_event() const {
  json detail = json::object();
  detail["period_start"] = json_or_null(period_start);
  detail["period_end"] = json_or_null(period_end);
  detail["event_counts"] = copy_or_empty(event_counts);
  detail["reason"] = reason;
  return RegistroEvento({.event_type = "RegistroResumenEventos",
                         .event_detail = std::move(detail),
                         .issuer_nif = issuer_nif,
                         .hash_value = hash_value,
                         .previous_hash = previous_hash,
                         .is_first_record = false,
                         .generation_timestamp = generation_timestamp,
                         .system_info = system_info});
}

}  // namespace qv::models
