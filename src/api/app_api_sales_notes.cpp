// Sales delivery notes as the page and the agent tools drive them: listing, reading, series and
// numbers, the draft's save and deletion, delivery and voiding, the copy of a budget, the PDF and
// its folder. The note service holds every rule and answers; a failure of it reaches the
// dispatcher's one catch-all, which logs the member's name only.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/sales/sales_note_service.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// A filter's value, or `fallback` when it is missing or empty.
json filter_value(const json& filters, const char* key, json fallback) {
  const json value = field(filters, key);
  return utils::truthy(value) ? value : fallback;
}

}  // namespace

services::SalesNoteService& AppApi::sales_notes() const {
  if (!sales_note_service_) throw std::runtime_error("sales_note_service is not available");
  return *sales_note_service_;
}

void AppApi::register_sales_note_methods() {
  methods_.add({.name = "list_sales_notes"}, [this](const Args& args) {
    const json filters = object_or_empty(args[0]);
    if (!filters.is_object()) throw std::invalid_argument("filters must be an object");
    return sales_notes().list_notes(
        filter_value(filters, "status", ""), filter_value(filters, "query", ""),
        filter_value(filters, "customer_nif", ""), filter_value(filters, "page", 1));
  });
  methods_.add({.name = "get_sales_note"},
               [this](const Args& args) { return sales_notes().get_note(args[0]); });
  methods_.add({.name = "get_sales_note_series"},
               [this](const Args&) { return sales_notes().get_series(); });
  methods_.add({.name = "get_next_sales_note_number"}, [this](const Args& args) {
    return sales_notes().next_number(utils::truthy(args[0]) ? args[0] : json(""));
  });
  methods_.add({.name = "save_sales_note"}, [this](const Args& args) {
    return worded(sales_notes().save_note(object_or_empty(args[0])));
  });
  methods_.add({.name = "delete_sales_note"},
               [this](const Args& args) { return worded(sales_notes().delete_note(args[0])); });
  methods_.add({.name = "deliver_sales_note"},
               [this](const Args& args) { return worded(sales_notes().deliver_note(args[0])); });
  methods_.add({.name = "void_sales_note"},
               [this](const Args& args) { return worded(sales_notes().void_note(args[0])); });
  methods_.add({.name = "create_sales_note_from_budget"}, [this](const Args& args) {
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    return worded(sales_notes().create_from_budget(args[0]));
  });
  methods_.add({.name = "generate_sales_note_pdf"}, [this](const Args& args) {
    return worded(sales_notes().generate_pdf(args[0], current_lang(), budget_issuer_data()));
  });
  methods_.add({.name = "open_sales_note_pdf"},
               [this](const Args& args) { return open_sales_note_pdf(args[0]); });
  methods_.add({.name = "open_sales_notes_folder"}, [this](const Args&) {
    const std::string folder = sales_notes().notes_dir().string();
    const bool opened = utils::open_folder(folder, folder, file_launcher());
    return json{{"ok", opened}, {"path", folder}};
  });
}

json AppApi::open_sales_note_pdf(const json& note_id) const {
  const services::SalesNoteService& service = sales_notes();
  json found = service.get_note(note_id);
  if (!utils::truthy(found.value("ok", json()))) return worded(found);
  std::string path = utils::strip(text_or_empty(field(found["note"], "pdf_path")));
  if (path.empty()) return refused("no_pdf");
  // The note's own PDF: one that is missing (a store restored from a backup, which carries no
  // documents) or not its row's is rendered again from the row.
  const json own = service.own_pdf(note_id, current_lang(), budget_issuer_data());
  if (!utils::truthy(own.value("ok", json()))) {
    return worded({{"ok", false}, {"reason", "missing_or_failed"}, {"path", path}});
  }
  // Only a file inside the notes folder is handed to the desktop.
  return opened_file(text_or_empty(own["path"]), service.notes_dir());
}

}  // namespace qv::api
