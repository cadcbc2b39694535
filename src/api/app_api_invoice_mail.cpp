// The invoice e-mail the user asks for: one issued invoice's PDF to a typed address, with its
// payment lines and, when its issuer's switch is on, its e-invoice files; the same mail to the
// recipient once the agency accepted the record; and that switch of the active issuer.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/einvoice/einvoice_email.h"
#include "services/issuing/invoice_service_files.h"
#include "services/mail/email_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Used by the handlers below so that an unexpected failure has a `reason` like the expected
// refusals, with the exception's text beside it.
json exception_answer(const std::exception& e) {
  return {{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
}

// The nested recipient's name wins over the flat `recipient_name`. Without either the result is
// empty, and the mail is still sent.
std::string recipient_name(const json& row) {
  const json recipient = row.value("recipient", json());
  std::string name = recipient.is_object() ? text_or_empty(recipient.value("name", json())) : "";
  if (name.empty()) name = text_or_empty(row.value("recipient_name", json()));
  return utils::strip(name);
}

// Prefers the full number and falls back to the plain one, so mail and event name the invoice
// alike.
std::string invoice_number(const json& row) {
  std::string number = text_or_empty(row.value("full_invoice_number", json()));
  return number.empty() ? text_or_empty(row.value("invoice_number", json())) : number;
}

}  // namespace

// The checks run from cheap to costly: address and SMTP settings are refused before the store is
// read, and the PDF is searched last. Each refusal has its own reason, so the page can tell the
// user what to put right.
json AppApi::send_invoice_email(const json& invoice_id, const json& to_email) {
  try {
    const std::string address = utils::strip(text_or_empty(to_email));
    if (!utils::is_mail_address(address)) return refused("invalid_email");
    if (!secure_config_->is_smtp_configured()) return refused("smtp_not_configured");
    const json row = storage_service_->get_invoice_by_id(to_id(invoice_id));
    if (row.is_null()) return refused("not_found");
    const std::string number = invoice_number(row);
    // The shared lookup: a stored path counts only inside the data folder, and a mirrored row
    // only with the copy already rendered here (sending never renders).
    const std::optional<std::filesystem::path> pdf = services::invoice_files::find_invoice_pdf(row);
    if (!pdf) return refused("pdf_not_found");
    // Mail errors come back as a pair, not as exceptions. The message of the mail service is
    // passed on as `error`.
    const auto [sent, message] = mail_invoice(row, address, pdf->string());
    if (!sent) return worded({{"ok", false}, {"reason", "send_failed"}, {"error", message}});
    // The mail has already left at this point. Without this inner handler a failing event would
    // reach the outer one and answer "exception" for a mail that was sent, and the user might send
    // it twice.
    try {
      emit("invoice:emailed",
           {{"ok", true}, {"invoice_number", number}, {"to_email", address}, {"error", ""}});
    } catch (const std::exception& e) {
      logger()->error("invoice:emailed emit failed: {}", e.what());
    }
    return {{"ok", true}, {"to_email", address}};
  } catch (const std::exception& e) {
    logger()->error("send_invoice_email failed: {}", e.what());
    return exception_answer(e);
  }
}

// The sending step shared by the typed address and the automatic mail. Callers must have checked
// the SMTP settings and found the PDF. A failed payment text only leaves those lines out, but an
// exception from the attachments or the sender reaches the caller.
std::pair<bool, std::string> AppApi::mail_invoice(const json& row, const std::string& address,
                                                  const std::string& pdf_path) {
  const std::string pay_text = invoice_pay_text(row);
  // The e-invoice files for the issuer's switch; the list goes to the sender as extra attachments
  // beside the PDF.
  const std::vector<std::string> extras = services::einvoice_email::attachments(
      models::Invoice::from_dict(row), pdf_path, storage_service_.get(), secure_config_.get());
  // Built anew for each mail from the stored settings, so a change of SMTP settings applies from
  // the next mail on.
  const services::EmailService sender(
      services::SMTPConfig::from_dict(secure_config_->get_smtp_config()),
      connection_targets_.mail_ca_bundle);
  const services::MailResult sent =
      sender.send_invoice(address, recipient_name(row), invoice_number(row), pdf_path, std::nullopt,
                          std::nullopt, current_lang(), extras, pay_text);
  return {sent.ok, sent.message};
}

// Runs without a user waiting, so it returns nothing: each reason to skip is written to the debug
// log, and exceptions are caught here so that a mail problem does not disturb the caller.
void AppApi::try_send_invoice_email(int64_t invoice_id) {
  try {
    if (!secure_config_->is_smtp_configured()) {
      logger()->debug("SMTP not configured: skipping post-acceptance e-mail");
      return;
    }
    const json row = storage_service_->get_invoice_by_id(invoice_id);
    if (!row.is_object() || row.empty()) {
      logger()->debug("Invoice {} not found for e-mail", invoice_id);
      return;
    }
    // An annulment record and a chain seed are no invoice a customer receives.
    const std::string type = text_or_empty(field(row, "invoice_type"));
    // Three separate marks exclude a row: the annulment type, any type that begins with "SEED",
    // and the `is_seed` flag whatever the type says.
    if (type == models::ANNULMENT_TYPE || type.starts_with("SEED") ||
        utils::truthy(field(row, "is_seed"))) {
      logger()->debug("Invoice {} is no customer invoice: skipping post-acceptance e-mail",
                      invoice_id);
      return;
    }
    // The nested address comes first, then the flat one. Trimming comes last, so an address of
    // blanks only ends up empty and is skipped below.
    std::string address = text_or_empty(field(field(row, "recipient"), "email"));
    if (address.empty()) address = text_or_empty(field(row, "recipient_email"));
    address = utils::strip(address);
    if (address.empty()) {
      logger()->debug("No recipient e-mail for invoice {}: skipping", invoice_id);
      return;
    }
    const std::optional<std::filesystem::path> pdf = services::invoice_files::find_invoice_pdf(row);
    if (!pdf) {
      logger()->debug("PDF not found for invoice {}: skipping e-mail", invoice_id);
      return;
    }
    const std::string number = invoice_number(row);
    const auto [sent, message] = mail_invoice(row, address, pdf->string());
    logger()->info("Post-acceptance invoice e-mail for {}: ok={}", number, sent);
    // Unlike `send_invoice_email`, this also announces a failure, since the event is the only way
    // the page learns of it. `error` is blank on success even if the sender returned a message.
    try {
      emit("invoice:emailed", {{"ok", sent},
                               {"invoice_number", number},
                               {"to_email", address},
                               {"error", sent ? "" : message}});
    } catch (const std::exception& e) {
      logger()->error("invoice:emailed emit failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger()->error("try_send_invoice_email failed: {}", e.what());
  }
}

json AppApi::get_einvoice_settings() const {
  try {
    // The switch is kept per issuer, so the active issuer's NIF decides which settings are read;
    // it is part of the answer so that the page knows whose they are.
    const std::string nif = text_or_empty(accounting_issuer().value("nif", json()));
    json answer = {{"ok", true}, {"nif", nif}};
    // `update` overwrites equal keys, so a field named "ok" or "nif" in the settings would replace
    // the ones set above.
    answer.update(
        services::einvoice_email::get_settings(nif, storage_service_.get(), secure_config_.get())
            .to_dict());
    return answer;
  } catch (const std::exception& e) {
    logger()->error("get_einvoice_settings failed: {}", e.what());
    return exception_answer(e);
  }
}

json AppApi::save_einvoice_settings(const json& enabled) {
  try {
    const std::string nif = text_or_empty(accounting_issuer().value("nif", json()));
    // Without a NIF there is no issuer to store the switch under, so nothing is written.
    if (nif.empty()) return refused("no_issuer");
    // `enabled` is read by truthiness: null, 0 or an empty text switches the files off.
    if (!services::einvoice_email::save_settings(nif, utils::truthy(enabled), secure_config_.get(),
                                                 std::nullopt, storage_service_.get())) {
      return refused("save_failed");
    }
    // Answers with the settings read back from the store, not with the value received, so the page
    // shows what was really saved.
    return get_einvoice_settings();
  } catch (const std::exception& e) {
    logger()->error("save_einvoice_settings failed: {}", e.what());
    return exception_answer(e);
  }
}

// Reached through `register_invoice_detail_methods`. The address is the second argument, as the
// method's row declares.
void AppApi::register_invoice_mail_methods() {
  methods_.add({.name = "send_invoice_email"},
               [this](const Args& args) { return send_invoice_email(args[0], args[1]); });
  methods_.add({.name = "get_einvoice_settings"},
               [this](const Args&) { return get_einvoice_settings(); });
  methods_.add({.name = "save_einvoice_settings"},
               [this](const Args& args) { return save_einvoice_settings(args[0]); });
}

}  // namespace qv::api
