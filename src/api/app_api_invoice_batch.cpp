// The bridge's batch issuing from an invoice sheet: the file picker, the preview, the commit
// that issues the rows one after another while the page shows progress, and the shorthand of
// both.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/issuer_resolution.h"
#include "models/system_info.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/issuing/invoice_service.h"
#include "services/sheets/csv_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Takes an invoice sheet from the file dialog to issued invoices. The picker answers a path,
// parse_invoice_csv turns that path into rows, and batch_create_invoices issues the rows while it
// pushes progress events; import_invoice_csv runs the last two in one call. The path has to come
// from a dialog first, because the parser refuses one that was not picked. Standard exceptions
// become answers with ok false, except after issuing, when the answer stays a success with a
// warning.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

const std::vector<FileFilter> SHEET_FILTERS = {{"Tabular files (*.csv;*.xlsx)", "*.csv;*.xlsx"}};

}  // namespace

json AppApi::pick_invoice_csv_file() const {
  try {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return worded({{"ok", false}, {"error", "no window"}, {"reason", "no_window"}});
    const std::optional<std::string> chosen = pick_file(*window, SHEET_FILTERS);
    // Closing the dialog is no error: the answer carries "cancelled" and no reason, so the page
    // can tell it from a failure.
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  } catch (const std::exception& e) {
    logger()->error("pick_invoice_csv_file failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::parse_invoice_csv(const json& path_arg) const {
  try {
    // Stripped once at the start, so the picked check, the existence check and the parser all work
    // on the same text.
    const std::string path = utils::strip(text_or_empty(path_arg));
    if (path.empty()) return refused("no_path");
    // Only a file a dialog of this run answered, or one in a folder it answered.
    if (!was_picked(path)) return worded_file({{"ok", false}, {"reason", "not_allowed"}}, path);
    // With the error code overload, a path that cannot be examined answers file_not_found and does
    // not throw.
    std::error_code ignored;
    if (!fs::exists(path, ignored)) {
      return worded_file({{"ok", false}, {"reason", "file_not_found"}}, path);
    }
    services::InvoiceSheet sheet = services::CSVService::parse_invoices_csv(path);
    // Errors fail the preview only when no invoice could be read. A sheet with eight readable
    // invoices and two errors is answered with ok true, a count of 8 and both errors; with none
    // readable, the errors decide between parse_failed and no_rows.
    if (sheet.invoices.empty()) {
      if (sheet.errors.empty()) return worded_file({{"ok", false}, {"reason", "no_rows"}}, path);
      return worded_file({{"ok", false}, {"reason", "parse_failed"}, {"errors", sheet.errors}},
                         path);
    }
    // Taken before the invoices are moved into the answer, after which their size can no longer be
    // relied on.
    const auto count = static_cast<int64_t>(sheet.invoices.size());
    return {{"ok", true},
            {"rows", std::move(sheet.invoices)},
            {"count", count},
            {"errors", std::move(sheet.errors)},
            {"refused", sheet.refused}};
  } catch (const std::exception& e) {
    logger()->error("parse_invoice_csv failed: {}", e.what());
    return worded_file({{"ok", false}, {"reason", "parse_failed"}, {"error", e.what()}},
                       utils::strip(text_or_empty(path_arg)));
  }
}

// Issues the rows in one blocking call to the invoice service. The checks for rows, issuer and
// service come before the first progress event, so a run that is refused shows no progress.
json AppApi::batch_create_invoices(const json& rows, const json& send_email,
                                   const json& invoice_series) {
  // Pushing an event never fails the run.
  auto push = [this](const std::string& channel, const json& payload) {
    try {
      emit(channel, payload);
    } catch (const std::exception& e) {
      logger()->warn("{} emit failed: {}", channel, e.what());
    }
  };
  // Set once the service has issued: from then on the answer is a success.
  std::optional<json> issued;
  try {
    if (!utils::truthy(rows)) return refused("no_rows");
    // An empty list is refused with no_rows above; a value of another kind throws, and the handler
    // below turns it into an answer with an error text.
    if (!rows.is_array()) throw std::invalid_argument("rows must be a list of invoices");
    const std::optional<models::Issuer> issuer =
        resolve_default_issuer_object(*storage_service_, *secure_config_);
    if (!issuer) return refused("no_issuer");
    services::InvoiceService* service = invoice_service();
    if (service == nullptr) throw std::runtime_error("invoice_service is not available");

    // The withholding and the logos are the issuing issuer's, which need not be the active one.
    double irpf_rate = 0.0;
    // An unreadable issuer record does not stop the batch: the rate keeps its 0.0 and the invoices
    // are issued with that.
    try {
      irpf_rate = services::issuer_withholding_rate(storage_service_->get_issuer(issuer->nif));
    } catch (const std::exception& e) {
      logger()->warn("withholding of {} unreadable, 0 used: {}", issuer->nif, e.what());
    }
    const std::string default_logo = logo_for_series_of(issuer->nif, "");
    const int total = static_cast<int>(rows.size());

    // Gives the page the total before the first row is done.
    push("batch:progress", {{"current", 0}, {"total", total}, {"invoice_ref", ""}});
    // The progress callback holds push by reference, so it may be called only while this call
    // runs; the logo callback has its own copy of the NIF. The stop token lets a shutdown end the
    // run before all the rows are issued.
    const services::BatchResult result = service->batch_create_invoices(
        rows, system_info(), *issuer,
        {.banking = std::nullopt,
         .language = current_lang(),
         .logo_path = default_logo.empty() ? std::nullopt : std::optional(default_logo),
         .progress_callback =
             [&push](int current, int count, const std::string& invoice_ref) {
               push("batch:progress",
                    {{"current", current}, {"total", count}, {"invoice_ref", invoice_ref}});
             },
         .send_email = utils::truthy(send_email),
         .series_override = utils::strip(text_or_empty(invoice_series)),
         .irpf_rate = irpf_rate,
         .logo_for_series =
             [this, nif = issuer->nif](const std::string& series) {
               return std::optional(logo_for_series_of(nif, series));
             },
         .stop = stopping_.get_token()});
    // ok says that the run took place, not that the rows succeeded: three rows that all fail give
    // ok true, generated 0 and failed 3. It is set before the closing events, so that an exception
    // from there on finds it filled.
    issued = json{{"ok", true},
                  {"generated", result.success_count},
                  {"failed", result.error_count},
                  {"results", result.results}};
    // The program is ending: the rows not reached were not issued, and nothing more is pushed.
    if (result.stopped) {
      (*issued)["stopped"] = true;
      return *issued;
    }
    // "done" marks the end, because a progress event for the last row can carry the same current
    // and total.
    push("batch:progress",
         {{"current", total}, {"total", total}, {"invoice_ref", ""}, {"done", true}});
    push("invoice:created", {{"batch", true}, {"generated", result.success_count}});
    return *issued;
  } catch (const std::exception& e) {
    logger()->error("batch_create_invoices failed: {}", e.what());
    // Invoices are issued: a failure answer would invite a retry that issues them twice.
    if (issued) {
      (*issued)["warning"] = "post_issue_failed";
      (*issued)["detail"] = e.what();
      return *issued;
    }
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Issues without showing the preview first. Sheet errors beside readable rows do not stop it and
// are not in its answer, which is that of the batch: eight readable invoices and two errors lead
// to a batch of eight.
json AppApi::import_invoice_csv(const json& path, const json& send_email,
                                const json& invoice_series) {
  try {
    const json preview = parse_invoice_csv(path);
    // A failed preview is answered unchanged, with its own reason, and nothing is issued.
    if (preview.value("ok", json()) != true) return preview;
    // Called by name through the method table, so it needs batch_create_invoices to be registered
    // under that name and the three arguments in the order its registration reads them.
    return methods_.call("batch_create_invoices", json::array({preview.value("rows", json::array()),
                                                               send_email, invoice_series}));
  } catch (const std::exception& e) {
    logger()->error("import_invoice_csv failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

void AppApi::register_invoice_batch_methods() {
  methods_.add({.name = "pick_invoice_csv_file"},
               [this](const Args&) { return pick_invoice_csv_file(); });
  methods_.add({.name = "parse_invoice_csv", .failure_reason = "parse_failed"},
               [this](const Args& args) { return parse_invoice_csv(args[0]); });
  methods_.add({.name = "batch_create_invoices"}, [this](const Args& args) {
    return batch_create_invoices(args[0], args[1], args[2]);
  });
  methods_.add({.name = "import_invoice_csv"},
               [this](const Args& args) { return import_invoice_csv(args[0], args[1], args[2]); });
}

}  // namespace qv::api
