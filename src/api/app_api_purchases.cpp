// The purchasing screens' members: suppliers, supplier delivery notes, the import of note lines
// and its template, the stock tab and its sheet, the stock count, the lot trace and the expiry
// list; and the admin confirmation that every admin act of the bridge asks first.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/catalogue/lot_trace_service.h"
#include "services/catalogue/purchases_io_service.h"
#include "services/catalogue/purchases_service.h"
#include "services/users/user_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Registers the purchasing calls as small lambdas that convert their arguments and pass them to
// the purchases service, the lot trace or the spreadsheet import and export. Most of them run
// inside purchases_call, which makes the result serializable and, for an admin act, asks
// confirm_admin before the work starts. Importing note lines takes two calls in order:
// pick_purchase_lines_file lets the user choose a file, and import_delivery_note_lines then
// accepts a path only if it was picked. The accounting and ledger methods are registered from here
// too, when their services exist.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

const std::vector<FileFilter> XLSX_FILTER = {{"Excel (*.xlsx)", "*.xlsx"}};
const std::vector<FileFilter> LINES_FILE_FILTERS = {{"Excel / CSV (*.xlsx;*.csv)", "*.xlsx;*.csv"},
                                                    {"All files (*.*)", "*.*"}};

// Turns a writer's success flag into the page's answer; the path is given only when the file was
// written.
json written(bool ok, const std::string& path) {
  if (!ok) return {{"ok", false}, {"reason", "write_failed"}};
  return {{"ok", true}, {"path", path}};
}

// The expiry window as the page sends it: none, "" and 0 ask for every line; anything else must
// be a whole number (a fraction drops), else the call fails.
json expiry_days(const json& days) {
  if (!utils::truthy(days)) return nullptr;
  std::optional<int64_t> whole = utils::to_int(days);
  // Text that is no whole number, such as "abc", ends the call here. The message quotes only a
  // prefix of the input, so a long value does not fill it.
  if (!whole) {
    throw std::invalid_argument("the expiry window is not a whole number: " +
                                utils::quoted_prefix(utils::to_str(days)));
  }
  return *whole;
}

}  // namespace

// Null means go ahead; an object is the refusal to send back. Callers must therefore test for null
// and not for an "ok" key.
json AppApi::confirm_admin(const json& password) {
  const std::optional<int64_t> user_id = session_user_id();
  // No session user: the installation without accounts, whose implicit administrator has no
  // password to re-enter.
  if (!user_id) return nullptr;
  // The id comes from the session and not from the page, so the password has to be that of the
  // user who is signed in.
  const json answer = user_service_->authenticate(*user_id, text_or_empty(password));
  // A missing "ok" counts as a failure. The log line below names the user and leaves the password
  // out.
  if (answer.value("ok", false) == true) return nullptr;
  logger()->info("admin confirmation failed: user={}", *user_id);
  return {{"ok", false}, {"reason", "bad_password"}};
}

// Without a password argument the work runs at once. With one, even an empty text, the
// confirmation must succeed first, and a refusal returns before any of the work has run.
json AppApi::purchases_call(const std::function<json()>& work,
                            const std::optional<json>& admin_password) {
  if (admin_password) {
    json refusal = confirm_admin(*admin_password);
    if (!refusal.is_null()) return refusal;
  }
  // A failure goes on to the dispatcher's catch-all, which logs the member and answers error.
  return to_jsonable(work());
}

// Failures are caught here so that the page gets the message of the dialog's error. Closing the
// dialog is not an error: it answers cancelled without a reason.
json AppApi::pick_purchase_lines_file() {
  try {
    std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"reason", "no_window"}};
    std::optional<std::string> chosen = pick_file(*window, LINES_FILE_FILTERS);
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  } catch (const std::exception& e) {
    logger()->error("pick_purchase_lines_file failed");
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::import_delivery_note_lines(const json& path_arg) {
  const std::string path = text_or_empty(path_arg);
  // Only a file this run's own open dialog answered, and no link or device put in its place
  // since; an empty path reads nothing and gets the import's own file_not_found.
  if (!path.empty()) {
    // This test comes before the file is looked at, so a path that was not picked is refused
    // without touching the disk.
    if (!was_picked(path)) return {{"ok", false}, {"reason", "not_allowed"}};
    try {
      utils::check_regular_file(path);
    } catch (const utils::FileRefused&) {
      return {{"ok", false}, {"reason", "not_allowed"}};
    } catch (const std::system_error&) {
      // Missing or unreadable: the import answers file_not_found or unreadable.
    }
  }
  return services::purchases_io_service::import_lines(path, *storage_service_);
}

void AppApi::register_purchasing_and_ledger_methods() {
  // The purchasing methods are always registered. Accounting depends on its own service alone,
  // while the ledger methods need both ledger services: with just one of them, neither the books
  // nor the reports are registered.
  register_purchases_methods();
  if (accounting_export_service_) register_accounting_methods();
  if (ledger_service_ && ledger_report_service_) {
    register_ledger_book_methods();
    register_ledger_report_methods();
  }
}

void AppApi::register_purchases_methods() {
  // The lambdas below keep this reference and not the member, so the service object has to stay in
  // place for as long as the method table can call them.
  services::PurchasesService& purchases = *purchases_service_;
  const auto add = [this](const char* name, MethodTable::Body body) {
    methods_.add({.name = name}, std::move(body));
  };
  // Null becomes empty text, so purchases_call always receives a password for these acts and a
  // missing one is checked instead of skipping the confirmation.
  const auto admin_password = [](const json& password) { return json(text_or_empty(password)); };

  add("get_purchases_admin_mode", [this](const Args&) -> json {
    // Mirrors confirm_admin: with a session user a password is checked, without one the act passes
    // and the page only has to confirm. The two conditions must change together.
    return {{"ok", true}, {"mode", session_user_id() ? "password" : "confirm"}};
  });
  add("list_suppliers", [this, &purchases](const Args& args) {
    // Capturing by reference is fine here because purchases_call runs the work before it returns,
    // while args is still alive.
    return purchases_call([&] {
      return rows_answer(purchases.list_suppliers(utils::truthy(args[0]), text_or_empty(args[1])));
    });
  });
  add("save_supplier", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.save_supplier(object_or_empty(args[0])); });
  });
  add("delete_supplier", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.delete_supplier(args[0]); });
  });
  add("list_delivery_notes", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.list_delivery_notes(object_or_empty(args[0])); });
  });
  add("get_delivery_note", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.get_delivery_note(args[0]); });
  });
  add("save_delivery_note", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.save_delivery_note(object_or_empty(args[0])); });
  });
  add("delete_delivery_note", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.delete_delivery_note(args[0]); });
  });
  add("post_delivery_note", [this, &purchases](const Args& args) {
    return purchases_call([&] { return purchases.post_delivery_note(args[0]); });
  });
  // Voiding a note asks for the admin confirmation, whereas posting one above does not.
  add("void_delivery_note", [this, &purchases, admin_password](const Args& args) {
    return purchases_call([&] { return purchases.void_delivery_note(args[0]); },
                          admin_password(args[1]));
  });
  // Called without purchases_call, as it builds a plain answer and handles its own failures.
  add("pick_purchase_lines_file", [this](const Args&) { return pick_purchase_lines_file(); });
  add("import_delivery_note_lines", [this](const Args& args) {
    return purchases_call([&] { return import_delivery_note_lines(args[0]); });
  });
  add("download_delivery_note_template", [this](const Args& args) {
    return purchases_call([&] {
      const SaveTarget target =
          resolve_save_path(text_or_empty(args[0]), "plantilla_albaran.xlsx", XLSX_FILTER);
      // No path means nothing is written; the target itself holds the answer that says why.
      if (!target.path) return target.refusal();
      return written(services::purchases_io_service::write_lines_template(*target.path),
                     *target.path);
    });
  });
  add("list_stock_rows", [this, &purchases](const Args& args) {
    return purchases_call(
        [&] { return purchases.stock_overview(text_or_empty(args[0]), text_or_empty(args[1])); });
  });
  add("export_stock_xlsx", [this, &purchases](const Args& args) {
    return purchases_call([&] {
      // The stock is read before the target path is settled, so the sheet shows it as it stood
      // when the call came in. No filter is passed, so the search on the page does not narrow the
      // export.
      const json overview = purchases.stock_overview();
      std::string today = utils::format_iso_date(utils::date_of(local_now()));
      // Takes the two dashes out of the ISO date, leaving eight digits for the file name.
      std::erase(today, '-');
      const std::string name = "stock_" + today + ".xlsx";
      const SaveTarget target = resolve_save_path(text_or_empty(args[0]), name, XLSX_FILTER);
      if (!target.path) return target.refusal();
      return written(services::purchases_io_service::write_stock_xlsx(
                         *target.path, overview.at("rows"), overview.at("totals")),
                     *target.path);
    });
  });
  add("apply_stock_count", [this, &purchases, admin_password](const Args& args) {
    return purchases_call([&] { return purchases.apply_stock_count(list_or_empty(args[0])); },
                          admin_password(args[1]));
  });
  add("trace_lot", [this](const Args& args) {
    return purchases_call([&] {
      return services::lot_trace_service::trace_lot(*storage_service_, text_or_empty(args[0]));
    });
  });
  add("list_expiring_lines", [this, &purchases](const Args& args) {
    // Read outside the work, so a bad window throws before the service is asked for anything.
    const json days = expiry_days(args[0]);
    return purchases_call([&] { return purchases.expiring(days); });
  });
}

}  // namespace qv::api
