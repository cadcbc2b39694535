// The bridge's record exports: a fiscal year of one issuer's records for an AEAT inspection,
// and issued invoices as UBL 2.1 e-invoices, one file at a time or a year in one archive.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/long_work.h"
#include "models/invoice.h"
#include "services/aeat/aeat_export_service.h"
#include "services/einvoice/ubl_service.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
namespace ubl = services::ubl_service;

// Writes stored invoices out as files: a year of one issuer's records, a single invoice as UBL, or
// a year of UBL invoices in one ZIP. The three exports share a path: read the arguments, settle
// the target file, run the writing service, and turn its result or its exception into an answer.
// The two yearly exports pass on a stop signal made from stopping_ and answer stopped_export when
// it cut them short. Only the AEAT export also records an event, and a failure to record it does
// not change the answer.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

const std::vector<FileFilter> ZIP_FILTERS = {{"ZIP archive (*.zip)", "*.zip"},
                                             {"All files (*.*)", "*.*"}};
const std::vector<FileFilter> UBL_FILTERS = {{"UBL XML (*.xml)", "*.xml"},
                                             {"All files (*.*)", "*.*"}};

json no_issuer() { return {{"ok", false}, {"reason", "no_issuer"}}; }

// Kind, year and NIF are all part of the name, so exports of two years or two issuers do not
// suggest the same file.
std::string yearly_name(const char* kind, int64_t year, const std::string& nif) {
  return std::string("Quorvanta_") + kind + "_" + std::to_string(year) + "_" + nif + ".zip";
}

}  // namespace

// A blank argument falls back to the active issuer. The result can still be empty when there is
// none, so callers test it before going on.
std::string AppApi::export_issuer_nif(const json& issuer_nif) const {
  std::string nif = utils::strip(text_or_empty(issuer_nif));
  return nif.empty() ? active_issuer_nif_or_none() : nif;
}

int64_t AppApi::count_of(const json& answer, const std::string& key) {
  // The type is tested first because value() throws on JSON that is not an object.
  const json value = answer.is_object() ? answer.value(key, json()) : json();
  // A missing, null or zero count is 0; a value that is present but no whole number throws, so it
  // does not pass as 0.
  if (!utils::truthy(value)) return 0;
  const std::optional<int64_t> count = utils::to_int(value);
  if (!count) throw std::invalid_argument("not a count: " + utils::to_str(value));
  return *count;
}

// By the time this runs the export file exists, so no failure may escape. A missing event service
// is thrown on purpose to end in the same log line as a failed write.
void AppApi::record_export_event(const std::string& event_type, const json& detail) {
  try {
    services::EventLogService* events = event_log_service();
    if (events == nullptr) throw std::runtime_error("event_log_service is not available");
    events->record_event(event_type, detail);
  } catch (const std::exception& e) {
    logger()->error("{} log failed: {}", event_type, e.what());
  }
}

json AppApi::export_aeat_records(const json& year_arg, const json& dest_zip,
                                 const json& issuer_nif) {
  // Settled before any dialog opens, so the user is not asked for a file that could not be filled.
  const std::string nif = export_issuer_nif(issuer_nif);
  if (nif.empty()) return no_issuer();
  const std::string dest = utils::strip(text_or_empty(dest_zip));
  int64_t year = 0;
  // Declared outside because both try blocks need it: the first one only settles year and path,
  // the second runs the export, and each logs its own failure.
  std::string path;
  try {
    year = to_id(year_arg);
    const std::string suggested = yearly_name("AEAT", year, nif);
    // A path given by the caller goes through resolve_save_path, which may refuse it; a blank one
    // leads to the save dialog.
    if (!dest.empty()) {
      SaveTarget target = resolve_save_path(dest, suggested, ZIP_FILTERS);
      if (!target.path) return target.refusal();
      path = *target.path;
    } else {
      // This export opens its own dialog, where the platform opens it.
      std::shared_ptr<BrowserWindow> window = main_window();
      if (!window) return {{"ok", false}, {"error", "no window"}};
      std::optional<std::string> chosen = window->save_dialog(suggested, ZIP_FILTERS);
      // No choice and an empty choice both count as cancelled.
      if (!chosen || chosen->empty()) return {{"ok", false}, {"cancelled", true}};
      path = *chosen;
    }
  } catch (const std::exception& e) {
    logger()->error("export_aeat_records dialog failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }

  try {
    const json result = services::AEATExportService(*storage_service_)
                            .export_year(year, nif, path, long_work_stop(stopping_));
    // Tested before the counts are read: a stopped run must return neither as a finished export
    // nor with an event recorded.
    if (result.contains("stopped")) return stopped_export();
    const int64_t invoices = count_of(result, "invoices");
    const json by_number = result.value("per_trimester", json::object());
    json per_trimester = json::object();
    // Renames the keys "1" to "4" to "q1" to "q4" and fills the gaps: {"1": 3, "3": 2} becomes q1
    // 3, q2 0, q3 2, q4 0.
    for (int trimester = 1; trimester <= 4; ++trimester) {
      per_trimester["q" + std::to_string(trimester)] =
          count_of(by_number, std::to_string(trimester));
    }
    // Reached only after a finished export, so cancelled, refused and stopped calls leave no
    // event.
    record_export_event(
        "EXPORTACION_REGISTROS_FACTURACION",
        {{"year", year}, {"issuer_nif", nif}, {"path", path}, {"invoices", invoices}});
    return {{"ok", true}, {"path", path}, {"invoices", invoices}, {"per_trimester", per_trimester}};
  } catch (const std::exception& e) {
    logger()->error("export_aeat_records failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::export_invoice_ubl(const json& invoice_id, const json& dest_path) {
  try {
    const json row = storage_service_->get_invoice_by_id(to_id(invoice_id));
    if (!row.is_object()) return {{"ok", false}, {"reason", "not_found"}};
    // The null default lets a row without these keys pass as an ordinary invoice.
    if (row.value("invoice_type", json()) == "ANUL" ||
        utils::truthy(row.value("annulled", json()))) {
      return {{"ok", false}, {"reason", "not_an_invoice"}};
    }
    // The invoice is rebuilt before the path is settled, both because its number of failures
    // should show early and because the suggested file name comes from it.
    const models::Invoice invoice = models::Invoice::from_dict(row);
    SaveTarget target = resolve_save_path(utils::strip(text_or_empty(dest_path)),
                                          ubl::file_stem(invoice) + ".xml", UBL_FILTERS);
    if (!target.path) return target.refusal();
    const json written = ubl::write_invoice(invoice, *target.path).to_dict();
    logger()->info("UBL export {} ({}) → {}", invoice.full_invoice_number(),
                   written["profile"].get<std::string>(), *target.path);
    json answer = {{"ok", true}};
    // The writer's fields are merged over the answer, so a key of the same name in them would
    // replace "ok".
    answer.update(written);
    return answer;
  } catch (const std::exception& e) {
    logger()->error("export_invoice_ubl failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::export_ubl_zip(const json& year_arg, const json& dest_zip, const json& issuer_nif) {
  try {
    const std::string nif = export_issuer_nif(issuer_nif);
    if (nif.empty()) return no_issuer();
    const int64_t year = to_id(year_arg);
    // Annulment records and annulled invoices have no e-invoice.
    std::vector<models::Invoice> invoices;
    // Asks the store for only the three fields used here. Excluded rows are dropped before their
    // invoice_data is parsed; the remaining invoices are all held in memory until the archive is
    // written.
    storage_service_->for_each_invoice_for_export(
        year, nif, {"invoice_type", "annulled", "invoice_data"}, [&](const json& row) {
          if (row.value("invoice_type", json()) == "ANUL" ||
              utils::truthy(row.value("annulled", json()))) {
            return;
          }
          invoices.push_back(models::Invoice::from_dict(
              utils::parse_trusted_json(text_or_empty(row["invoice_data"]))));
        });
    // A year without invoices is a success with a count of 0: no target is asked for and no
    // archive is created.
    if (invoices.empty()) {
      return {{"ok", true},
              {"invoices", 0},
              {"path", ""},
              {"skipped", json::array()},
              {"profiles", json::object()}};
    }
    SaveTarget target = resolve_save_path(utils::strip(text_or_empty(dest_zip)),
                                          yearly_name("UBL", year, nif), ZIP_FILTERS);
    if (!target.path) return target.refusal();
    const fs::path path = *target.path;
    // A bare file name has no parent, and create_directories must not be called with an empty
    // path.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const ubl::UblZipResult written =
        ubl::write_zip(invoices, path.string(), long_work_stop(stopping_));
    // A stopped run is answered before the success line is logged.
    if (written.stopped) return stopped_export();
    logger()->info("UBL ZIP {}/{}: {} invoices → {}", nif, utils::to_str(year_arg),
                   written.invoices, written.path);
    json answer = {{"ok", true}};
    answer.update(written.to_dict());
    return answer;
  } catch (const std::exception& e) {
    logger()->error("export_ubl_zip failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

void AppApi::register_record_export_methods() {
  methods_.add({.name = "export_aeat_records"},
               [this](const Args& args) { return export_aeat_records(args[0], args[1], args[2]); });
  methods_.add({.name = "export_invoice_ubl"},
               [this](const Args& args) { return export_invoice_ubl(args[0], args[1]); });
  methods_.add({.name = "export_ubl_zip"},
               [this](const Args& args) { return export_ubl_zip(args[0], args[1], args[2]); });
}

}  // namespace qv::api
