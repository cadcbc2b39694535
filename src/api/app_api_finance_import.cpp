// The received-invoice import of the bridge: one picked document previewed, or a batch of picked
// files, folders and ZIP archives previewed, confirmed as spendings or discarded; an archived
// original opened; the spreadsheet template the batch import reads saved.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/long_work.h"
#include "api/serializers.h"
#include "services/received/spending_import_service.h"
#include "services/received/spending_import_sheet.h"
#include "services/received/spending_service.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

// The name suggested for the template; its extension matches the first of template_filters.
constexpr std::string_view TEMPLATE_NAME = "plantilla_gastos.xlsx";

// Like the two lists below, built once on the first call and kept until the program ends, so the
// returned reference stays valid.
const std::vector<FileFilter>& template_filters() {
  static const std::vector<FileFilter> filters = {{"Excel (*.xlsx)", "*.xlsx"},
                                                  {"CSV (*.csv)", "*.csv"}};
  return filters;
}

const std::vector<FileFilter>& xml_filters() {
  static const std::vector<FileFilter> filters = {{"XML files (*.xml)", "*.xml"},
                                                  {"All files (*.*)", "*.*"}};
  return filters;
}

const std::vector<FileFilter>& import_filters() {
  static const std::vector<FileFilter> filters = {
      {"Invoices (*.xml;*.xsig;*.pdf;*.csv;*.xlsx;*.zip)", "*.xml;*.xsig;*.pdf;*.csv;*.xlsx;*.zip"},
      {"All files (*.*)", "*.*"}};
  return filters;
}

// A lasting empty list lets confirm_spending_import choose between it and the page's rows by
// reference; a temporary in its place would make each choice copy the rows.
const json& empty_list() {
  static const json list = json::array();
  return list;
}
// A closed dialog is no failure: the page knows it by "cancelled", where refused() gives a reason.
json cancelled() { return {{"ok", false}, {"cancelled", true}}; }

// Null means no rate was given and is passed on as such. A value that is not a number throws, so
// the import never goes ahead as if the rate had been left blank. No range is tested here.
std::optional<double> typed_rate(const json& value) {
  if (value.is_null()) return std::nullopt;
  const std::optional<double> rate = utils::to_float(value);
  if (!rate) throw std::invalid_argument("fx_rate is not a number");
  return rate;
}

}  // namespace

void AppApi::register_finance_import_methods() {
  methods_.add({.name = "import_spending_xml"}, [this](const Args& args) {
    const std::string path = text_or_empty(args[0]);
    // unpicked answers null for a path the user picked and a refusal otherwise, also for an empty
    // path. Inside this if, "refused" is that answer and hides the function of the same name.
    if (json refused = unpicked(path); !refused.is_null()) return refused;
    return worded_file(
        to_jsonable(spending_import_service_->import_path(path, typed_rate(args[1]))), path);
  });
  methods_.add({.name = "pick_xml_file"}, [this](const Args&) -> json {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return refused("no_window");
    const std::optional<std::string> chosen = pick_file(*window, xml_filters());
    if (!chosen) return cancelled();
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add({.name = "pick_import_files"}, [this](const Args&) -> json {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return refused("no_window");
    const std::vector<std::string> chosen = pick_files(*window, import_filters());
    // pick_files has no separate sign for a cancel: an empty list is one.
    if (chosen.empty()) return cancelled();
    return {{"ok", true}, {"paths", chosen}};
  });
  methods_.add({.name = "pick_import_folder"}, [this](const Args&) -> json {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return refused("no_window");
    const std::optional<std::string> chosen = pick_folder(*window);
    if (!chosen) return cancelled();
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add({.name = "preview_spending_import"}, [this](const Args& args) {
    std::vector<std::string> paths;
    // Null or an empty list leaves paths empty, and the preview still runs on it. Any other value
    // that is not a list throws.
    if (utils::truthy(args[0])) {
      if (!args[0].is_array()) throw std::invalid_argument("paths must be a list");
      for (const json& path : args[0]) paths.push_back(utils::to_str(path));
    }
    // One path the pickers did not answer and none is read.
    for (const std::string& path : paths) {
      // The loop finishes before preview_batch is called, so one path that was not picked refuses
      // the whole batch with no file read.
      if (json refused = unpicked(path); !refused.is_null()) return refused;
    }
    const json rates = utils::truthy(args[1]) ? args[1] : json::object();
    json preview = spending_import_service_->preview_batch(paths, rates);
    // The entries of a picked archive are the user's too: the confirmation may read them.
    const std::string staging = text_or_empty(field(preview, "staging"));
    // Without this, confirm_spending_import would refuse the batch, since it puts the same staging
    // folder through unpicked. A batch without a staging folder has nothing to remember.
    if (!staging.empty()) remember_picked(staging, PickedPaths::Kind::folder);
    return to_jsonable(preview);
  });
  methods_.add({.name = "confirm_spending_import"}, [this](const Args& args) {
    const json& rows = utils::truthy(args[0]) ? args[0] : empty_list();
    if (!rows.is_array()) throw std::invalid_argument("rows must be a list");
    const std::string staging = text_or_empty(args[2]);
    // An empty staging skips the test because unpicked refuses an empty path, which would block
    // batches that have no staging folder.
    if (!staging.empty()) {
      if (json refused = unpicked(staging); !refused.is_null()) return refused;
    }
    // Once the program is ending no row is read: the batch answers stopped before its first.
    for (const json& row : stopping_.stop_requested() ? empty_list() : rows) {
      // Each row's source is tested before confirm_batch starts, so a refused one leaves no
      // earlier row booked. unpicked_source lets through a row without a source path and one whose
      // file is already among the received files.
      if (json refused = unpicked_source(field(row, "spending")); !refused.is_null()) {
        return refused;
      }
    }
    // The full rows are passed even when a stop was requested and the loop above tested none of
    // them; the stop given here is what keeps them from being read.
    return to_jsonable(spending_import_service_->confirm_batch(rows, utils::truthy(args[1]),
                                                               staging, long_work_stop(stopping_)));
  });
  // discard_batch is static, so this needs neither the import service nor a capture of this.
  methods_.add({.name = "discard_spending_import"}, [](const Args& args) -> json {
    return {{"ok", services::SpendingImportService::discard_batch(text_or_empty(args[0]))}};
  });
  // Only the exact text "attachment" sets the flag; null or any other word leaves it false.
  methods_.add({.name = "open_spending_original"}, [this](const Args& args) {
    return spendings().open_original(to_id(args[0]), text_or_empty(args[1]) == "attachment",
                                     file_launcher());
  });
  methods_.add({.name = "save_spending_import_template"}, [this](const Args& args) -> json {
    const SaveTarget target =
        resolve_save_path(text_or_empty(args[0]), std::string(TEMPLATE_NAME), template_filters());
    // The path may be used only after this test. The refusal is worded with the path the page
    // asked for, while a failed write below names the resolved one.
    if (!target.path) return worded_file(target.refusal(), text_or_empty(args[0]));
    // The template is written in the program's current language. A failed write comes back as
    // false and becomes the reason "write_failed".
    if (!services::spending_import::sheet::write_template(*target.path, current_lang())) {
      return worded_file({{"ok", false}, {"reason", "write_failed"}}, *target.path);
    }
    return {{"ok", true}, {"path", *target.path}};
  });
}

}  // namespace qv::api
