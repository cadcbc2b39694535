// The mail of an issued invoice: the automatic mail of local-mode invoices, the payment lines
// of its body and the attachments every invoice mail carries.
#include <nlohmann/json.hpp>

#include <system_error>

#include "config/secure_config.h"
#include "services/einvoice/einvoice_email.h"
#include "services/issuing/invoice_service.h"
#include "services/mail/email_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::services {
namespace {

// Anything but text counts as empty, so a customer stored with a null email is treated as having
// no address.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// Payment lines are an optional part of the body: with no source set, or one that throws, the text
// is empty and the mail still goes out.
std::string InvoiceService::pay_text(const models::Invoice& invoice,
                                     const std::string& language) const {
  if (!pay_text_source_) return {};
  try {
    return pay_text_source_(invoice, language);
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")->debug("pay_text failed: {}", error.what());
    return {};
  }
}

// The settings are read again on each call, so a sender keeps the ones in force when it was made.
// A batch makes one sender and uses it for all its rows.
std::unique_ptr<EmailService> InvoiceService::mail_sender() const {
  const config::SecureConfig settings;
  return std::make_unique<EmailService>(SMTPConfig::from_dict(settings.get_smtp_config()),
                                        mail_ca_bundle_);
}

MailResult InvoiceService::send_invoice_mail(
    const EmailService& sender, const models::Invoice& invoice, const std::string& to_email,
    const std::string& pdf_path, const std::string& xml_path, const std::string& language) const {
  // An address with a line break could add headers; one that is no address goes nowhere.
  if (to_email.find_first_of("\r\n") != std::string::npos || !utils::validate_email(to_email)) {
    return {false, "Invalid recipient email address"};
  }
  std::optional<std::vector<std::string>> record;
  // With the error code, a path that is missing or cannot be examined means no record attachment
  // instead of an exception that would stop the mail.
  std::error_code missing;
  if (!xml_path.empty() && std::filesystem::is_regular_file(xml_path, missing)) {
    record = std::vector<std::string>{xml_path};
  }
  const std::optional<std::vector<std::string>> attachments =
      einvoice_email::merge(record, einvoice_email::attachments(invoice, pdf_path, storage_.get()));
  return sender.send_invoice(to_email, invoice.recipient.name, invoice.full_invoice_number(),
                             pdf_path, std::nullopt, std::nullopt, language,
                             attachments.value_or(std::vector<std::string>{}),
                             pay_text(invoice, language));
}

// The answer is a sentence meant to be appended to another message, hence the leading line break.
// It is empty when SMTP is not configured, and failures come back as text instead of exceptions,
// so a mail problem cannot undo or hide the issue.
std::string InvoiceService::email_local_invoice_if_smtp(const models::Invoice& invoice,
                                                        const std::string& pdf_path,
                                                        const std::string& xml_path,
                                                        const std::string& language) const {
  try {
    if (!config::SecureConfig().is_smtp_configured()) return {};
    const models::Recipient& recipient = invoice.recipient;
    std::string address = utils::strip(recipient.email.value_or(""));
    if (address.empty() && !recipient.nif.empty()) {
      // A failed customer lookup counts as no address: the answer then says that the recipient has
      // no email, not that an internal error occurred.
      try {
        const json customer = storage_->get_customer(recipient.nif);
        if (customer.is_object()) address = utils::strip(text_of(customer.value("email", json())));
      } catch (const std::exception&) {
        address.clear();
      }
    }
    if (address.empty()) return "\nEmail not sent: recipient has no email";
    // Made only once there is an address, so an invoice without one does not read the SMTP
    // settings.
    const std::unique_ptr<EmailService> sender = mail_sender();
    const MailResult sent =
        send_invoice_mail(*sender, invoice, address, pdf_path, xml_path, language);
    if (sent.ok) return "\nEmail sent to " + address;
    return "\nEmail not sent: " + sent.message;
  } catch (const std::exception& error) {
    return std::string("\nEmail not sent (internal error): ") + error.what();
  }
}

}  // namespace qv::services
