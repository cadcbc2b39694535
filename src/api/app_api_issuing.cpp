// The bridge's invoice issuing and compliance settings members: signing keys, invoices,
// rectificatives and CSV batches, invoice templates, certificates, issuer Stripe keys, the
// VERI*FACTU mode, SMTP and alerts. Here: the rows, and the issue of an invoice from the form
// with its follow-up steps; the other members have their bodies in the app_api_*.cpp file of
// their group (signing, own_key, certificates, invoice_batch, invoice_templates, stripe_keys,
// verifactu_mode, mail_settings, alerts).
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/invoice_from_payload.h"
#include "api/invoice_payload.h"
#include "api/method_rows.h"
#include "models/system_info.h"
#include "services/aeat/background_service.h"
#include "services/einvoice/facturae_service.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The number of leading characters of an invoice's hash that the issue answer carries.
constexpr std::size_t HASH_SHORT_LENGTH = 16;

bool holds(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// clang-format off
constexpr std::array<MethodRow, 40> ISSUING_ROWS = {{
    {"get_signing_setup_status", "", "object", Guard::none()},
    {"create_own_key", "", "object", Guard("settings_admin")},
    {"export_own_public_key", R"(dest_path: text = "")", "object", Guard("settings_admin")},
    {"export_own_key_backup", R"(passphrase: text, dest_path: text = "")", "object", Guard("settings_admin")},
    {"import_own_key_backup", R"(passphrase: text, src_path: text = "")", "object", Guard("settings_admin")},
    {"delete_own_key", "", "object", Guard("settings_admin")},
    {"dismiss_signing_prompt", "", "object", Guard("settings_admin")},
    {"set_local_signing_source", "source: text", "object", Guard("settings_admin")},
    {"precheck_invoice_cert", "", "object", Guard::none()},
    {"create_invoice", "payload: object", "object", Guard("invoices_create")},
    {"generate_and_send_invoice", "payload: object", "object", Guard("invoices_create")},
    {"create_rectificative", R"(original_invoice_id: int, rect_type: text = "R1")", "object", Guard("invoices_cancel")},
    {"parse_invoice_csv", "path: text", "object", Guard::none()},
    {"batch_create_invoices", R"(rows: list of object, send_email: bool = false, invoice_series: text = "")", "object", Guard("invoices_create")},
    {"import_invoice_csv", R"(path: text, send_email: bool = false, invoice_series: text = "")", "object", Guard::none()},
    {"pick_invoice_csv_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"list_invoice_templates", "", "object", Guard::none()},
    {"save_invoice_template", "name: text, payload: object", "object", Guard("invoices_create")},
    {"load_invoice_template", "template_id: int", "object", Guard::none()},
    {"clone_invoice", "invoice_id: int", "object", Guard("invoices_create")},
    {"delete_invoice_template", "template_id: int", "object", Guard("invoices_create")},
    {"pick_certificate_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"get_certificate_status", "", "object", Guard::none()},
    {"save_certificate_config", "path: text, password: text", "object", Guard("settings_admin")},
    {"get_issuer_certificates", "", "object", Guard("settings_admin")},
    {"save_issuer_certificate", "nif: text, path: text, password: text", "object", Guard("settings_admin")},
    {"delete_issuer_certificate", "nif: text", "object", Guard("settings_admin")},
    {"get_issuer_stripe_keys", "", "object", Guard("settings_admin")},
    {"save_issuer_stripe_key", "nif: text, key: text", "object", Guard("settings_admin")},
    {"test_certificate", "path: text, password: text", "object", Guard("settings_admin")},
    {"set_visual_signature", "enabled: bool", "object", Guard("settings_admin")},
    {"get_verifactu_mode", "", "object", Guard::none()},
    {"set_local_hide_qr", "hide: bool", "object", Guard("settings_admin")},
    {"set_verifactu_mode", "mode: text", "object", Guard("settings_admin")},
    {"confirm_verifactu_production_commitment", "", "object", Guard("settings_admin")},
    {"get_smtp_config", "", "object", Guard::none()},
    {"save_smtp_config", "payload: object", "object", Guard("settings_admin")},
    {"test_smtp", "payload: object", "object", Guard("settings_admin")},
    {"get_alert_settings", "", "object", Guard::none()},
    {"set_alert_setting", "kind: text, enabled: bool", "object", Guard("settings_admin")},
}};
// clang-format on

}  // namespace

// The span points into a constexpr array with static storage, so callers may keep it for as long
// as the program runs.
std::span<const MethodRow> issuing_rows() { return ISSUING_ROWS; }

// Passes issuer_country in as a callback, as invoice_from_payload does, so the check and the build
// settle the issuer's country by the same rule. Giving them different lookups could let a payload
// pass one and fail the other.
std::vector<std::string> AppApi::check_invoice_payload(const json& payload) const {
  return validate_invoice_payload(payload, [this](const std::string& nif, const json& given) {
    return issuer_country(nif, given);
  });
}

// An empty optional means the payload could not be turned into an invoice, which emit_invoice
// answers as build_failed. The clock is read here and handed in, so the builder receives its time
// from outside.
std::optional<models::Invoice> AppApi::invoice_from_payload(const json& payload) const {
  return build_invoice_from_payload(
      payload,
      [this](const std::string& nif, const json& given) { return issuer_country(nif, given); },
      utils::now_local());
}

std::string AppApi::recipient_id_error(const json& payload) const {
  return payload_recipient_id_error(payload);
}

// Checks the payload, builds the invoice, has the service issue it, then runs the follow-up steps.
// Failures before the issue give ok false; once `issued` is set, later failures only add a
// warning. A new step must go on the right side of that point.
json AppApi::emit_invoice(const json& payload_arg, bool send_after, const services::RowLink& link) {
  // A falsy payload, null for instance, becomes an empty object, so it meets the same validation
  // as a form with nothing filled in.
  const json payload = utils::truthy(payload_arg) ? payload_arg : json::object();
  // Set once the service has issued: from then on the answer is a success.
  std::optional<json> issued;
  try {
    const std::vector<std::string> errors = check_invoice_payload(payload);
    if (!errors.empty()) {
      json failure = {{"ok", false}};
      // The order of these tests is the priority of the reasons: one code becomes the reason,
      // while the full list goes out in errors. For example, no_items together with invalid_iban
      // answers invalid_iban and still lists both.
      if (holds(errors, "invalid_issuer_nif")) {
        failure["reason"] = "invalid_issuer_nif";
      } else if (holds(errors, "invalid_recipient_nif")) {
        failure["reason"] = "invalid_recipient_nif";
      } else if (holds(errors, "invalid_recipient_id")) {
        failure["reason"] = "invalid_recipient_id";
        // The validator returns codes only, so the explanatory text is worked out again from the
        // payload.
        failure["error"] = payload_recipient_id_error(payload);
      } else if (holds(errors, "invalid_iban")) {
        failure["reason"] = "invalid_iban";
        failure["error"] = payload_iban_error(payload);
      } else if (holds(errors, "no_items")) {
        failure["reason"] = "no_items";
      } else {
        // Reached when the list holds only codes without a branch above; the caller finds them in
        // errors.
        failure["reason"] = "validation_failed";
      }
      failure["errors"] = errors;
      return worded(failure);
    }

    // The later steps read the number, the issuer and db_id from this same object after the
    // service has worked on it, so it has to stay alive to the end of the function.
    std::optional<models::Invoice> built = invoice_from_payload(payload);
    if (!built) return refused("build_failed");
    models::Invoice& invoice = *built;

    services::InvoiceService* service = invoice_service();
    // Nothing has been issued yet, so the catch below turns this into an ordinary creation_failed
    // answer.
    if (service == nullptr) throw std::runtime_error("invoice_service is not available");
    const services::CreateInvoiceResult result =
        service->create_invoice(invoice, system_info(), current_lang(), /*generate_pdf=*/true,
                                /*auto_email=*/true, /*apply_stock=*/true, link);
    if (!result.success) {
      // A repeated number is recognised only by the words "already issued" in the service's
      // message. If that wording changes, the answer falls back to creation_failed.
      const bool duplicate = result.message.find("already issued") != std::string::npos;
      // Without a billing rule the answer carries just the message. With one, the rule is sent
      // along through refused_by_rule and the reason is creation_failed whatever the message says.
      if (!result.rule) {
        return worded({{"ok", false},
                       {"reason", duplicate ? "duplicate_number" : "creation_failed"},
                       {"error", result.message}});
      }
      return refused_by_rule(
          {{"ok", false}, {"reason", "creation_failed"}, {"error", result.message}},
          services::billing_rule::to_json(*result.rule));
    }

    // A missing path becomes "", which further down adds the pdf_failed warning but leaves the
    // answer a success.
    const std::string pdf_path = result.pdf_path.value_or("");
    // Filled before any follow-up step, with a null id and an empty hash in place. If a later step
    // throws, the caller still gets an answer with all the usual keys and the number of the
    // invoice.
    issued = json{{"ok", true},
                  {"invoice_id", nullptr},
                  {"invoice_number", invoice.full_invoice_number()},
                  {"pdf_path", pdf_path},
                  {"hash_short", ""},
                  {"message", result.message}};
    // Handles its own exceptions, so a failed XML file does not stop the steps after it.
    generate_facturae_if_needed(invoice);
    // Uses the id on the invoice when there is one and otherwise searches the store. The search
    // may find nothing, so the steps below can receive a null id.
    const json invoice_id =
        invoice.db_id ? json(*invoice.db_id) : lookup_recently_saved_invoice_id(invoice);
    (*issued)["invoice_id"] = invoice_id;
    // Has no try of its own here: an exception skips the hash, the submission and the event, and
    // is answered as ok with post_issue_failed.
    apply_hub_store(invoice_id, payload);
    (*issued)["hash_short"] = lookup_invoice_hash_short(invoice_id);
    // The answer has a single warning key, so an exception in a later step replaces pdf_failed
    // with post_issue_failed.
    if (pdf_path.empty()) (*issued)["warning"] = "pdf_failed";
    // The submission's result is nested under submit with its own ok flag. A failed sending does
    // not turn the outer ok to false, because the invoice exists either way.
    if (send_after) (*issued)["submit"] = post_emit_submit(invoice);
    // Caught separately so that a failing event is only logged. Left to the outer catch, it would
    // mark a complete issue with post_issue_failed.
    try {
      emit("invoice:created", {{"invoice_id", invoice_id},
                               {"invoice_number", invoice.full_invoice_number()},
                               {"issuer_nif", invoice.issuer.nif}});
    } catch (const std::exception& e) {
      logger()->warn("invoice:created emit failed: {}", e.what());
    }
    return *issued;
  } catch (const std::exception& e) {
    logger()->error("create_invoice failed: {}", e.what());
    // The invoice is issued: a failure answer would invite a retry that issues it twice.
    if (issued) {
      (*issued)["warning"] = "post_issue_failed";
      (*issued)["detail"] = e.what();
      return *issued;
    }
    // Only reached while `issued` is still empty, so ok false is given here only when the service
    // has not reported a successful issue.
    return worded({{"ok", false}, {"reason", "creation_failed"}, {"error", e.what()}});
  }
}

// Writes the XML only when the invoice has FacturaE data whose shipping channel is exactly
// "public"; others return at once. Exceptions stay inside and are logged as a warning, as the
// invoice is already issued when this runs.
void AppApi::generate_facturae_if_needed(const models::Invoice& invoice) const {
  try {
    if (!invoice.facturae_data || invoice.facturae_data->shipping_channel != "public") return;
    const std::string xml = services::FacturaeXMLService().generate_facturae_xml(invoice);
    const fs::path path = services::invoice_files::facturae_path(invoice);
    // The folder has to exist before the file is written into it. The atomic write keeps a
    // half-written XML from appearing under the final name.
    utils::create_private_directories(path.parent_path());
    utils::write_file_atomically(path, xml);
  } catch (const std::exception& e) {
    logger()->warn("FacturaE XML generation skipped (non-fatal): {}", e.what());
  }
}

// Finds the id of an invoice that came back without one by matching series, number and issuer NIF.
// It looks only at the rows this one query returns, so it is meant for use right after the save.
// No match or an exception gives null.
json AppApi::lookup_recently_saved_invoice_id(const models::Invoice& invoice) const {
  try {
    for (const json& row : storage_service_->get_all_invoices(5)) {
      const json series = row.value("invoice_series", json());
      // A row whose series is not text is passed over, even when the invoice's own series is
      // empty. The number is compared as text, so a row holding 12 matches "12".
      if (!series.is_string() || series.get_ref<const std::string&>() != invoice.invoice_series ||
          utils::to_str(row.value("invoice_number", json())) != invoice.invoice_number ||
          services::record_issuer_nif(row) != invoice.issuer.nif) {
        continue;
      }
      const json db_id = row.value("db_id", json());
      // A missing, null or zero db_id falls back to the row's id field.
      return utils::truthy(db_id) ? db_id : row.value("id", json());
    }
  } catch (const std::exception& e) {
    logger()->error("_lookup_recently_saved_invoice_id failed: {}", e.what());
  }
  return nullptr;
}

// Every dead end gives "": a null id, one that does not convert, no such row, no hash, or an
// exception. The short hash is optional in the answer, so it must not disturb an issue that
// succeeded.
std::string AppApi::lookup_invoice_hash_short(const json& invoice_id) const {
  try {
    if (!utils::truthy(invoice_id)) return "";
    const std::optional<int64_t> id = utils::to_int(invoice_id);
    if (!id) return "";
    const json row = storage_service_->get_invoice_by_id(*id);
    if (!row.is_object()) return "";
    json hash = row.value("hash_value", json());
    // The hash is taken from hash_value first and from hash only when that one is missing or
    // empty.
    if (!utils::truthy(hash)) hash = row.value("hash", json());
    if (!hash.is_string()) return "";
    return utils::first_chars(hash.get_ref<const std::string&>(), HASH_SHORT_LENGTH);
  } catch (const std::exception&) {
    return "";
  }
}

// Tries to send a fresh invoice at once and reports what became of it. It catches its own
// exceptions, so emit_invoice can place the result in its answer in every case.
json AppApi::post_emit_submit(const models::Invoice& invoice) {
  try {
    // Outside sending mode no attempt is made, and that counts as a success: ok true, attempted
    // false, queued true.
    if (!in_sending_mode(invoice)) return {{"ok", true}, {"attempted", false}, {"queued", true}};
    services::BackgroundService* queue = background_service();
    if (queue == nullptr) throw std::runtime_error("background_service is not available");
    bool triggered = false;
    // An exception from the trigger is treated like a trigger that returned false. The caller then
    // gets the answer below with a reason code and queued true, not the bare error of the outer
    // catch.
    try {
      triggered = queue->trigger_now();
    } catch (const std::exception& e) {
      logger()->warn("trigger_now after the issue failed: {}", e.what());
    }
    if (triggered) return {{"ok", true}, {"attempted", true}, {"queued", false}};
    // The credentials decide the reason: with global ones present it is trigger_failed, without
    // them no_certificate.
    return {{"ok", false},
            {"attempted", true},
            {"queued", true},
            {"reason", queue->has_global_credentials() ? "trigger_failed" : "no_certificate"}};
  } catch (const std::exception& e) {
    logger()->error("_post_emit_submit failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Returns null when the caller may go on and a ready refusal when the row is a mirrored one, so
// callers test for null and pass anything else straight back.
json AppApi::mirrored_guard(const std::string& table, const json& row_id) const {
  const std::optional<int64_t> id =
      row_id.is_string() || row_id.is_number_integer() ? utils::to_int(row_id) : std::nullopt;
  if (id && storage_service_->is_mirrored_row(table, *id)) {
    return refused("mirrored");
  }
  return nullptr;
}

// Checks run in a fixed order: mirrored row, type, id, then whether the original exists. Each one
// returns or throws before the service is called, so a refused request creates nothing.
json AppApi::create_rectificative(const json& original_invoice_id, const json& rect_type) {
  try {
    if (json refusal = mirrored_guard("invoices", original_invoice_id); !refusal.is_null()) {
      return refusal;
    }
    // Null, empty and blank types all end up as R1, and " r4 " is read as "R4".
    std::string type =
        rect_type.is_null() ? "" : utils::upper(utils::strip(utils::to_str(rect_type)));
    if (type.empty()) type = "R1";
    // Accepts exactly R1 to R5. The length test comes first, which both keeps the two index reads
    // in range and turns away "R10"; "R6" fails on its digit.
    if (type.size() != 2 || type[0] != 'R' || type[1] < '1' || type[1] > '5') {
      return refused("invalid_rect_type");
    }
    const std::optional<int64_t> id = utils::to_int(original_invoice_id);
    if (!id) {
      // Thrown and then caught at the end of this function, so an id that is not a number is
      // answered as creation_failed with this text as its error.
      throw std::invalid_argument("invalid literal for int() with base 10: " +
                                  utils::to_str(original_invoice_id));
    }
    if (storage_service_->get_invoice_by_id(*id).is_null()) {
      return refused("not_found");
    }
    services::InvoiceService* service = invoice_service();
    if (service == nullptr) throw std::runtime_error("invoice_service is not available");
    // This service call answers with a JSON object, unlike create_invoice and its result struct,
    // so every key below is read with a default in case it is absent.
    const json result = service->create_rectificative(*id, type, system_info(), current_lang());
    // Turns missing, null and other falsy values into "", so the answer's text fields are never
    // null.
    auto text = [&](const char* key) {
      const json value = result.value(key, json());
      return utils::truthy(value) ? utils::to_str(value) : "";
    };
    // A result without a success key counts as a failure. The service's own reason is kept when it
    // gives one, with creation_failed as the fallback.
    if (!utils::truthy(result.value("success", json()))) {
      const std::string reason = text("reason");
      return worded({{"ok", false},
                     {"reason", reason.empty() ? "creation_failed" : reason},
                     {"error", text("error")}},
                    result);
    }
    // The id is passed on in its JSON type and is null if the service gave none, while the other
    // fields are always text.
    return {{"ok", true},
            {"invoice_id", result.value("invoice_id", json())},
            {"invoice_number", text("invoice_number")},
            {"pdf_path", text("pdf_path")},
            {"message", text("message")}};
  } catch (const std::exception& e) {
    logger()->error("create_rectificative failed: {}", e.what());
    return worded({{"ok", false}, {"reason", "creation_failed"}, {"error", e.what()}});
  }
}

void AppApi::register_issuing_methods() {
  // Both issuing members run the same code and differ only in the flag that asks for the
  // submission afterwards. Their failure_reason equals the one used inside, so a failure outside
  // the body can carry the same code.
  methods_.add({.name = "create_invoice", .failure_reason = "creation_failed"},
               [this](const Args& args) { return emit_invoice(args[0], false); });
  methods_.add({.name = "generate_and_send_invoice", .failure_reason = "creation_failed"},
               [this](const Args& args) { return emit_invoice(args[0], true); });
  // The arguments arrive in the order of the method's row: the original invoice's id, then the
  // type.
  methods_.add({.name = "create_rectificative", .failure_reason = "creation_failed"},
               [this](const Args& args) { return create_rectificative(args[0], args[1]); });
}

}  // namespace qv::api
