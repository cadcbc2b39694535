// The bridge's invoice templates and cloning: named snapshots of the invoice form kept in the
// data folder, and the form of a new invoice that repeats an issued one. Nothing is issued.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "services/issuing/invoice_clone.h"
#include "services/issuing/invoice_templates.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The template store of the data folder, or of "data" in the working folder when the data
// folder cannot be worked out.
services::InvoiceTemplateStore template_store() {
  fs::path folder;
  try {
    folder = config::get_data_subdir("");
  } catch (const std::exception& e) {
    logger()->warn("data folder unknown, templates go to ./data: {}", e.what());
    folder = "data";
    // A failure to create the folder leaves this handler as a new exception. The calling methods
    // build the store inside their own try block, so it ends as an ok false answer.
    fs::create_directories(folder);
  }
  // The store is built anew on each call, so the folder is worked out again every time and one
  // fall back to ./data does not bind later calls.
  return services::InvoiceTemplateStore(folder);
}

// Answers an unexpected exception. Its text goes both to the log and to the caller under "error",
// without a "reason" key, which sets it apart from expected refusals such as not_found.
json failure(const char* method, const std::exception& e) {
  logger()->error("{} failed: {}", method, e.what());
  return {{"ok", false}, {"error", e.what()}};
}

}  // namespace

// The clock in local_clock_ wins when one is set. Saving, loading and cloning all take their time
// from here, so they follow the same clock.
utils::DateTime AppApi::local_now() const {
  return local_clock_ ? local_clock_() : utils::now_local();
}

json AppApi::list_invoice_templates() const {
  try {
    return {{"ok", true}, {"items", template_store().summaries()}};
  } catch (const std::exception& e) {
    json answer = failure("list_invoice_templates", e);
    // The list stays present on failure too, so a caller can walk "items" without looking at "ok"
    // first.
    answer["items"] = json::array();
    return answer;
  }
}

json AppApi::save_invoice_template(const json& name, const json& payload) const {
  try {
    // The trimmed name is the one stored: " Rent " is saved as "Rent". A name made only of blanks
    // becomes empty and is refused before the store is touched.
    const std::string trimmed = utils::strip(text_or_empty(name));
    if (trimmed.empty()) return {{"ok", false}, {"reason", "name_required"}};
    utils::DateTime now = local_now();
    // With the fraction and the offset dropped, the stamp is plain local time to the second:
    // 09:30:15.123456+02:00 is written as 09:30:15.
    now.microsecond = 0;
    now.utc_offset_seconds.reset();
    return {{"ok", true}, {"id", template_store().save(trimmed, payload, utils::isoformat(now))}};
  } catch (const std::exception& e) {
    return failure("save_invoice_template", e);
  }
}

json AppApi::load_invoice_template(const json& template_id) const {
  try {
    const json entry = template_store().find(template_id);
    if (entry.is_null()) return {{"ok", false}, {"reason", "not_found"}};
    // A payload that is absent or not an object is replaced below by an empty object, so such an
    // entry still loads as a form. The refresh runs at load time, with the moment of loading, and
    // the entry is not written back here.
    const json payload = entry.value("payload", json());
    return {{"ok", true},
            {"id", entry.value("id", json())},
            {"name", text_or_empty(entry.value("name", json()))},
            {"payload", services::refresh_for_new_invoice(
                            payload.is_object() ? payload : json::object(), local_now())}};
  } catch (const std::exception& e) {
    return failure("load_invoice_template", e);
  }
}

json AppApi::delete_invoice_template(const json& template_id) const {
  try {
    // A false result is an ordinary refusal and is not logged here; only an exception goes through
    // failure().
    if (!template_store().remove(template_id)) return {{"ok", false}, {"reason", "not_found"}};
    return {{"ok", true}};
  } catch (const std::exception& e) {
    return failure("delete_invoice_template", e);
  }
}

json AppApi::clone_invoice(const json& invoice_id) const {
  try {
    const json form = services::invoice_clone::invoice_form(
        storage_service_->get_invoice_by_id(to_id(invoice_id)));
    // The form gets the same refresh as a loaded template, so both ways of starting a new invoice
    // share one set of rules.
    return {{"ok", true}, {"payload", services::refresh_for_new_invoice(form, local_now())}};
  } catch (const services::invoice_clone::CloneError& e) {
    // A refusal to clone passes its own reason on to the caller and is not logged here as an
    // error.
    return {{"ok", false}, {"reason", e.reason}};
  } catch (const std::exception& e) {
    return failure("clone_invoice", e);
  }
}

// The handlers read their arguments by position, so the order is part of the contract: saving
// takes the name first and the payload second.
void AppApi::register_invoice_template_methods() {
  methods_.add({.name = "list_invoice_templates"},
               [this](const Args&) { return list_invoice_templates(); });
  methods_.add({.name = "save_invoice_template"},
               [this](const Args& args) { return save_invoice_template(args[0], args[1]); });
  methods_.add({.name = "load_invoice_template"},
               [this](const Args& args) { return load_invoice_template(args[0]); });
  methods_.add({.name = "delete_invoice_template"},
               [this](const Args& args) { return delete_invoice_template(args[0]); });
  methods_.add({.name = "clone_invoice"},
               [this](const Args& args) { return clone_invoice(args[0]); });
}

}  // namespace qv::api
