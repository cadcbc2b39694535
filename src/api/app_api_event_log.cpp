// The bridge's view of the local mode's event log: the filtered list with its total, the event
// types, one event in full, a read-only check of the chain and the export for an inspection.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/long_work.h"
#include "models/registro_evento.h"
#include "services/event_log/event_export_service.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Used by get_event_log when the page sends no limit, or one of 0 or less. It cuts only the rows
// returned, not the total.
constexpr int64_t DEFAULT_EVENT_LIMIT = 500;

// The answer of get_event_detail and export_event_log while the local mode is off. ok stays true,
// so a page that tests only ok must also look for "skipped" before it reads "event" or "path".
const json NOT_LOCAL = {{"ok", true}, {"skipped", "not_local_mode"}};

std::string stripped(const json& value) { return utils::strip(text_or_empty(value)); }

}  // namespace

// Throws instead of handing out a null reference. The callers here run it inside their try blocks,
// so a missing service reaches the page as ok false with this text as the error.
services::EventLogService& AppApi::require_event_log() const {
  if (event_log_service_ == nullptr) throw std::runtime_error("event_log_service is not available");
  return *event_log_service_;
}

json AppApi::get_event_log(const json& issuer_nif, const json& event_type, const json& date_from,
                           const json& date_to, const json& limit_arg, const json& include_mirrored,
                           const json& store_id) const {
  try {
    // The mode is tested before the limit is parsed, so a malformed limit is reported only while
    // the local mode is on. The skipped, successful and failed answers each carry "events" and
    // "total", which lets the page read both without a test.
    if (!require_event_log().local_mode_active()) {
      return {{"ok", true}, {"skipped", "not_local_mode"}, {"events", json::array()}, {"total", 0}};
    }
    int64_t limit = DEFAULT_EVENT_LIMIT;
    // A limit of null or 0 never reaches to_int and keeps 500. A limit of 20 gives 20, -5 is
    // parsed but also keeps 500, and "abc" throws, so the page gets an error rather than a list
    // cut at a number it did not ask for.
    if (utils::truthy(limit_arg)) {
      const std::optional<int64_t> given = utils::to_int(limit_arg);
      if (!given) throw std::invalid_argument("not a whole number: " + utils::to_str(limit_arg));
      if (*given > 0) limit = *given;
    }
    // Naming a store also turns include_mirrored on below: " s2 " filters on "S2" with mirrored
    // events included, even when that argument is false.
    const std::string store = utils::upper(stripped(store_id));
    // A bare date as the upper bound covers that day, as in the export.
    const services::EventFilter filter = {
        .issuer_nif = stripped(issuer_nif),
        .event_type = stripped(event_type),
        .date_from = stripped(date_from),
        .date_to = services::inclusive_upper_bound(stripped(date_to)),
        .include_mirrored = utils::truthy(include_mirrored) || !store.empty(),
        .store_id = store};
    json events = json::array();
    // The signed XML is dropped from each row before the row is moved into the answer, so the list
    // stays small. get_event_detail does not strip it.
    for (json& row : storage_service_->get_events(filter, limit)) {
      row.erase("signed_xml");
      events.push_back(std::move(row));
    }
    // The count takes the same filter but no limit: with 1200 matching events and the default
    // limit, the page gets at most 500 rows and a total of 1200.
    return {{"ok", true}, {"events", events}, {"total", storage_service_->count_events(filter)}};
  } catch (const std::exception& e) {
    logger()->error("get_event_log failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}, {"events", json::array()}, {"total", 0}};
  }
}

json AppApi::get_event_detail(const json& event_id) const {
  // The id is converted in a try of its own, so a malformed one gets the fixed code
  // "invalid_event_id" rather than an exception's text. It is answered that way whether or not the
  // local mode is on.
  int64_t id = 0;
  try {
    id = to_id(event_id);
  } catch (const std::invalid_argument&) {
    return {{"ok", false}, {"error", "invalid_event_id"}};
  }
  try {
    if (!require_event_log().local_mode_active()) return NOT_LOCAL;
    json event = storage_service_->get_own_event(id);
    // An id without an event is a "reason", while a failure to read is an "error"; the page can
    // tell them apart by the key.
    if (event.is_null()) return {{"ok", false}, {"reason", "not_found"}};
    return {{"ok", true}, {"event", std::move(event)}};
  } catch (const std::exception& e) {
    logger()->error("get_event_detail failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::export_event_log(const json& date_from, const json& date_to, const json& issuer_nif,
                              const json& dest_path) {
  try {
    if (!require_event_log().local_mode_active()) return NOT_LOCAL;
    const std::string nif = export_issuer_nif(issuer_nif);
    // Tested before the destination is settled, because the suggested file name is built from the
    // NIF.
    if (nif.empty()) return {{"ok", false}, {"reason", "no_issuer"}};
    SaveTarget target =
        resolve_save_path(stripped(dest_path), "Quorvanta_eventlog_" + nif + ".zip",
                          {{"ZIP archive (*.zip)", "*.zip"}, {"All files (*.*)", "*.*"}});
    if (!target.path) return target.refusal();
    const std::string& path = *target.path;
    // The stop built from stopping_ lets a long export end early when the program closes. Such a
    // result is answered before record_export_event is reached, so a stopped export leaves no
    // export event in the log.
    const json result = services::EventExportService(*storage_service_)
                            .export_events(nif, stripped(date_from), stripped(date_to), path,
                                           long_work_stop(stopping_));
    if (result.contains("stopped")) return stopped_export();
    const int64_t events = count_of(result, "events");
    // The export is recorded after the archive is written, so the archive never holds it.
    record_export_event("EXPORTACION_REGISTROS_EVENTOS", {{"issuer_nif", nif},
                                                          {"path", path},
                                                          {"events", events},
                                                          {"date_from", text_or_empty(date_from)},
                                                          {"date_to", text_or_empty(date_to)}});
    // value() supplies its default only when the key is missing; a null stored under "per_type"
    // would come back as null. The second test, in the answer, turns that and any other type into
    // an empty object.
    const json per_type = result.value("per_type", json::object());
    return {{"ok", true},
            {"path", path},
            {"events", events},
            {"per_type", per_type.is_object() ? per_type : json::object()},
            {"skipped_no_xml", count_of(result, "skipped_no_xml")},
            {"issuer_nif", nif},
            {"date_from", text_or_empty(date_from)},
            {"date_to", text_or_empty(date_to)}};
  } catch (const std::exception& e) {
    logger()->error("export_event_log failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Arguments are taken by position, in the order of the method's parameters. A parameter inserted
// in the middle shifts the later ones for the page as well.
void AppApi::register_event_log_methods() {
  methods_.add({.name = "get_event_log"}, [this](const Args& args) {
    return get_event_log(args[0], args[1], args[2], args[3], args[4], args[5], args[6]);
  });
  // Read from the model's constant alone, so the types are listed even when the service is missing
  // or the local mode is off.
  methods_.add({.name = "get_event_types"}, [](const Args&) {
    json codes = json::array();
    for (std::string_view code : models::EVENT_TYPES) codes.push_back(code);
    return json{{"ok", true}, {"event_types", codes}};
  });
  methods_.add({.name = "get_event_detail"},
               [this](const Args& args) { return get_event_detail(args[0]); });
  // The lambda declares no return type, so both returns must have the same one; that is why the
  // failure answer is spelled json{...} and not as bare braces.
  methods_.add({.name = "verify_event_chain_api"}, [this](const Args& args) {
    try {
      return require_event_log().verify_chain(stripped(args[0]));
    } catch (const std::exception& e) {
      logger()->error("verify_event_chain_api failed: {}", e.what());
      return json{{"ok", false}, {"error", e.what()}};
    }
  });
  methods_.add({.name = "export_event_log"}, [this](const Args& args) {
    return export_event_log(args[0], args[1], args[2], args[3]);
  });
}

}  // namespace qv::api
