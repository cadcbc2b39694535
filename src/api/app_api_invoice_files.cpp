// An issued invoice's PDF and its folder handed to the desktop (a PDF missing here, of an
// invoice mirrored from another store or of a store restored from its backup, rendered again),
// the data folder, and text put on the clipboard for the page, whose own clipboard writes
// file-address pages cannot rely on.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

fs::path data_folder() { return config::get_data_subdir(); }

}  // namespace

// A launcher set on the object takes precedence over the desktop's own, for every folder opened
// through it.
std::function<bool(const std::string& uri)> AppApi::file_launcher() const {
  return url_launcher_ ? url_launcher_ : utils::launch_default_for_uri;
}

// Two routes to the same answer. Without the issuing service there is only a lookup of an existing
// file; with it, `documents_of` is asked and also gets the current language. Not found is the
// empty string, which callers test for.
std::string AppApi::resolve_invoice_pdf_path(const json& row) const {
  const services::InvoiceService* issuing = invoice_service();
  const std::optional<fs::path> found = issuing == nullptr
                                            ? services::invoice_files::find_invoice_pdf(row)
                                            : issuing->documents_of(row, current_lang());
  return found ? found->string() : "";
}

// Answers 0 when there is no issuing service. The token of `stopping_` goes along so that a long
// run can notice a stop request.
int AppApi::render_missing_documents() const {
  const services::InvoiceService* issuing = invoice_service();
  return issuing == nullptr
             ? 0
             : issuing->render_missing_documents(current_lang(), stopping_.get_token());
}

std::string AppApi::pdf_path_today(const json& row) const {
  const std::string stored = text_or_empty(row.value("pdf_path", json()));
  // A blank stored path returns at once, so an invoice that has no PDF on record does not start a
  // search or a rendering just because its details are shown.
  if (utils::strip(stored).empty()) return stored;
  const std::string found = resolve_invoice_pdf_path(row);
  // When nothing is found the old path is kept, so the page can still name the file that is
  // missing.
  return found.empty() ? stored : found;
}

json AppApi::open_invoice_pdf(const json& invoice_id) const {
  try {
    const json row = storage_service_->get_invoice_by_id(to_id(invoice_id));
    if (row.is_null()) return refused("not_found");
    const std::string path = resolve_invoice_pdf_path(row);
    // Two cases look alike to the user but are told apart: "no_pdf" means that no path was ever
    // stored on the row, "missing_or_failed" that one is stored but no file could be had for it.
    // The second also returns that path.
    if (path.empty()) {
      const std::string stored = utils::strip(text_or_empty(row.value("pdf_path", json())));
      if (stored.empty()) return refused("no_pdf");
      return worded({{"ok", false}, {"reason", "missing_or_failed"}, {"path", stored}});
    }
    return opened_file(path, data_folder());
  } catch (const std::exception& e) {
    logger()->error("open_invoice_pdf failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Unlike `open_invoice_pdf`, an unknown invoice or a missing PDF is no refusal here: both lead to
// the general "invoices" folder.
json AppApi::open_invoice_folder(const json& invoice_id) const {
  try {
    fs::path target;
    const json row = storage_service_->get_invoice_by_id(to_id(invoice_id));
    if (!row.is_null()) {
      if (const std::string pdf = resolve_invoice_pdf_path(row); !pdf.empty()) {
        // The folder comes from the path found now, not from the stored one, so a file that was
        // found elsewhere opens its present folder.
        target = fs::path(pdf).parent_path();
      }
    }
    std::error_code error;
    // The `error_code` form reports an unreadable path as "not a directory" instead of throwing,
    // which leads to the fallback below.
    if (target.empty() || !fs::is_directory(target, error)) {
      target = config::get_data_subdir("invoices");
    }
    const bool opened = utils::open_folder(target.string(), data_folder(), file_launcher());
    // The path is returned even when opening failed, so the page can show the user where to look.
    return {{"ok", opened}, {"path", target.string()}};
  } catch (const std::exception& e) {
    logger()->error("open_invoice_folder failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::open_invoices_folder() const {
  try {
    const fs::path folder = data_folder();
    // The data folder is both the target and the second argument here, where `open_invoice_folder`
    // passes a folder that may lie deeper.
    const bool opened = utils::open_folder(folder.string(), folder, file_launcher());
    return {{"ok", opened}, {"path", folder.string()}};
  } catch (const std::exception& e) {
    logger()->error("open_invoices_folder failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::copy_to_clipboard(const json& text) const {
  try {
    // Null copies an empty text; any other value that is not text is converted first.
    const std::string copied = text.is_null() ? "" : utils::to_str(text);
    // The shared pointer keeps the window alive until the copy is done, even if the program lets
    // go of it meanwhile. No window gets a reason of its own, apart from the error of a failed
    // copy.
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"reason", "no_clipboard_tool"}, {"error", "no window"}};
    window->copy_to_clipboard(copied);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger()->error("copy_to_clipboard failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// The index into `args` follows the parameter order declared for the same name in
// `INVOICE_RECORD_ROWS`.
void AppApi::register_invoice_file_methods() {
  methods_.add({.name = "open_invoices_folder"},
               [this](const Args&) { return open_invoices_folder(); });
  methods_.add({.name = "open_invoice_pdf"},
               [this](const Args& args) { return open_invoice_pdf(args[0]); });
  methods_.add({.name = "open_invoice_folder"},
               [this](const Args& args) { return open_invoice_folder(args[0]); });
  methods_.add({.name = "copy_to_clipboard"},
               [this](const Args& args) { return copy_to_clipboard(args[0]); });
}

}  // namespace qv::api
