/*
 * Turns SMTP settings and invoice data into MIME messages and passes them to smtp_session,
 * reporting the outcome as a MailResult. Settings are read from JSON by from_dict, and the send
 * methods check them before any message is built. send_invoice and send_text each assemble
 * headers, a text part and attachments, then share send_message, which calls deliver and turns its
 * exceptions into failure results. test_connection takes the same session path without a message.
 * The helpers that read config_ dereference it unchecked, so the check for a missing configuration
 * has to come first.
 */
#include "services/mail/email_service.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/placeholders.h"
#include "utils/logging.h"
#include "utils/mime.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace fs = std::filesystem;

namespace {

constexpr long TEST_TIMEOUT_SECONDS = 10;
constexpr long SEND_TIMEOUT_SECONDS = 30;

// One language's wording for an invoice email. The views point at string literals, so they stay
// valid for the whole run.
struct StockTexts {
  std::string_view language;
  std::string_view subject;
  std::string_view greeting;
  std::string_view sentence;
  std::string_view sign_off;
};

// The placeholder names must match the keys given to fill_placeholders: "number" for subjects,
// "name" and "number" for bodies. English has to stay second, because stock_texts falls back to
// index 1.
constexpr StockTexts INVOICE_EMAIL[] = {
    {"es", "Factura {number}", "Estimado/a {name},", "Adjuntamos la factura {number}.",
     "Saludos cordiales."},
    {"en", "Invoice {number}", "Dear {name},", "Please find attached invoice {number}.",
     "Best regards."},
    {"ca", "Factura {number}", "Benvolgut/da {name},", "Us adjuntem la factura {number}.",
     "Salutacions cordials."},
    {"fr", "Facture {number}", "Bonjour {name},", "Veuillez trouver ci-joint la facture {number}.",
     "Cordialement."},
    {"de", "Rechnung {number}", "Guten Tag {name},",
     "im Anhang erhalten Sie die Rechnung {number}.", "Mit freundlichen Grüßen"},
    {"it", "Fattura {number}", "Gentile {name},", "In allegato Le inviamo la fattura {number}.",
     "Cordiali saluti."},
    {"pt", "Fatura {number}", "Caro(a) {name},", "Em anexo, enviamos a fatura {number}.",
     "Com os melhores cumprimentos."},
};

// The match is exact and case-sensitive: "de" finds the German row, while "DE" or "de-AT" gets the
// English one.
const StockTexts& stock_texts(std::string_view language) {
  for (const StockTexts& texts : INVOICE_EMAIL) {
    if (texts.language == language) return texts;
  }
  return INVOICE_EMAIL[1];
}

// {extra} sits directly against the sign-off because its value brings its own trailing blank line.
// An empty value therefore leaves just one blank line between sentence and sign-off.
std::string body_template(const StockTexts& texts) {
  return std::string(texts.greeting) + "\n\n" + std::string(texts.sentence) + "\n\n{extra}" +
         std::string(texts.sign_off);
}

// An absent key and a JSON null both read as empty text. Other non-string values are converted, so
// a numeric user 123 is accepted as text.
std::string text_field(const json& data, const char* key) {
  if (!data.contains(key) || data[key].is_null()) return {};
  const json& value = data[key];
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

// Only an absent key gets the default 587. A null, a list or an object is present but not
// convertible, so it throws, as does a value to_int yields nothing for.
int64_t port_field(const json& data) {
  if (!data.contains("port")) return 587;
  const json& value = data["port"];
  std::optional<int64_t> port;
  if (value.is_number() || value.is_boolean() || value.is_string()) port = utils::to_int(value);
  if (!port) throw std::invalid_argument("invalid SMTP port: " + utils::to_str(value));
  return *port;
}

// The extension of a path's last component: from its last dot, unless that dot is the first or
// the last character.
std::string extension_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  // Both ".pdf" and "invoice." come out as having no extension, whereas "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. Failures throw,
// which lets each caller decide whether a missing attachment ends the send or is just logged.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return data;
}

utils::mime::Part attachment(const std::string& path, std::string content_type) {
  return {.content_type = std::move(content_type),
          .filename = fs::path(path).filename().string(),
          .data = read_whole(path)};
}

std::string further_file_type(const std::string& path) {
  const std::string ext = utils::ascii_lower(extension_of(path));
  if (ext == ".xml") return "application/xml";
  if (ext == ".pdf") return "application/pdf";
  return "application/octet-stream";
}

// The error_code overload makes a path that can't be examined count as "not a file" instead of
// throwing.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

// The sender fields aren't required: sender_address falls back to the user when from_email is
// empty, and an empty from_name is allowed.
bool SMTPConfig::is_valid() const {
  return !host.empty() && port != 0 && !user.empty() && !password.empty();
}

// Throws std::invalid_argument for a non-object or an unusable port. Missing text fields become
// empty, so incomplete settings still load and are caught later by is_valid. TLS is on unless the
// data says otherwise.
SMTPConfig SMTPConfig::from_dict(const json& data) {
  if (!data.is_object()) throw std::invalid_argument("the SMTP settings are not an object");
  SMTPConfig config;
  config.host = text_field(data, "host");
  config.port = port_field(data);
  config.user = text_field(data, "user");
  config.password = text_field(data, "password");
  config.use_tls = data.contains("use_tls") ? utils::truthy(data["use_tls"]) : true;
  config.from_email = text_field(data, "from_email");
  config.from_name = text_field(data, "from_name");
  config.disabled = data.contains("disabled") && utils::truthy(data["disabled"]);
  return config;
}

json SMTPConfig::to_dict() const {
  return json{{"host", host},           {"port", port},        {"user", user},
              {"password", password},   {"use_tls", use_tls},  {"from_email", from_email},
              {"from_name", from_name}, {"disabled", disabled}};
}

// Settings for trying out an edited form whose password may have been left blank. A typed password
// wins. The stored one is filled in just when host, port and user all match, so it isn't sent to a
// different server or account. With 587 stored and 465 edited, the password stays empty and
// test_connection reports the configuration as incomplete.
SMTPConfig SMTPConfig::for_test(const json& edited, const json& stored) {
  SMTPConfig config = from_dict(edited);
  if (!config.password.empty() || !stored.is_object()) return config;
  const SMTPConfig saved = from_dict(stored);
  if (saved.host == config.host && saved.port == config.port && saved.user == config.user) {
    config.password = saved.password;
  }
  return config;
}

EmailService::EmailService(std::optional<SMTPConfig> config, std::string ca_bundle_path)
    : config_(std::move(config)), ca_bundle_path_(std::move(ca_bundle_path)) {}

// Requires config_ to hold a value, and so does format_from_address.
std::string EmailService::sender_address() const {
  return config_->from_email.empty() ? config_->user : config_->from_email;
}

std::string EmailService::format_from_address() const {
  if (config_->from_name.empty()) return sender_address();
  return config_->from_name + " <" + sender_address() + ">";
}

MailResult EmailService::test_connection() const {
  // The disabled flag isn't consulted here, so the connection can be tested while sending is
  // switched off.
  if (!config_ || !config_->is_valid()) return {false, "SMTP configuration is incomplete"};
  try {
    // A null message and an empty recipient mark this as a session with nothing to send.
    smtp_session(nullptr, {}, TEST_TIMEOUT_SECONDS);
    return {true, "Connection successful"};
  } catch (const SmtpAuthenticationError& e) {
    return {false, std::string("Authentication failed: ") + e.what()};
  } catch (const SmtpGreetingRefused& e) {
    return {false, std::string("Connection failed: ") + e.what()};
  } catch (const SmtpError& e) {
    return {false, std::string("SMTP error: ") + e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("Error: ") + e.what()};
  }
}

// Lets every exception from serialising or from the session through; send_message is the wrapper
// that turns them into results.
MailResult EmailService::deliver(const utils::mime::Message& msg,
                                 const std::string& to_email) const {
  const std::string wire = utils::mime::serialise(msg);
  smtp_session(&wire, to_email, SEND_TIMEOUT_SECONDS);
  return {true, "Email sent to " + to_email};
}

MailResult EmailService::send_message(const utils::mime::Message& msg,
                                      const std::string& to_email) const {
  try {
    // The handlers below run from specific to general, since C++ takes the first one that matches.
    // Moving SmtpError or std::exception up would hide the more precise messages.
    return deliver(msg, to_email);
  } catch (const SmtpAuthenticationError& e) {
    return {false, std::string("Authentication failed: ") + e.what()};
  } catch (const SmtpRecipientRefused& e) {
    return {false, std::string("Recipient refused: ") + e.what()};
  } catch (const SmtpError& e) {
    return {false, std::string("SMTP error: ") + e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("Error sending email: ") + e.what()};
  }
}

std::string EmailService::default_invoice_body(const std::string& recipient_name,
                                               const std::string& invoice_number,
                                               const std::string& language,
                                               const std::string& pay_text) {
  const std::string trimmed = utils::strip(pay_text);
  // "  Pay by transfer " becomes "Pay by transfer" plus a blank line, while blank text becomes
  // nothing, so the template's spacing holds either way.
  const std::string extra = trimmed.empty() ? std::string() : trimmed + "\n\n";
  return config::fill_placeholders(
      body_template(stock_texts(language)),
      {{"name", recipient_name}, {"number", invoice_number}, {"extra", extra}});
}

MailResult EmailService::send_invoice(
    const std::string& to_email, const std::string& recipient_name,
    const std::string& invoice_number, const std::string& pdf_path,
    const std::optional<std::string>& subject, const std::optional<std::string>& body,
    const std::string& language, const std::vector<std::string>& extra_attachments,
    const std::string& pay_text) const {
  // Tested before completeness, so a disabled and incomplete configuration is reported as
  // disabled.
  if (config_ && config_->disabled) return {false, "Email sending is disabled in Settings"};
  if (!config_ || !config_->is_valid()) return {false, "SMTP configuration is incomplete"};
  if (to_email.empty()) return {false, "Recipient email is required"};
  if (pdf_path.empty()) return {false, "PDF path is required (empty value provided)"};
  std::error_code ec;
  // With the error_code overload a failing lookup yields a status for which exists is false, so it
  // is reported as not found.
  const fs::file_status status = fs::status(pdf_path, ec);
  if (!fs::exists(status)) return {false, "PDF file not found: " + pdf_path};
  if (!fs::is_regular_file(status)) return {false, "PDF path is not a file: " + pdf_path};
  const std::string ext = extension_of(pdf_path);
  if (utils::ascii_lower(ext) != ".pdf") {
    return {false,
            "Attachment must be a .pdf file (got: " + (ext.empty() ? "no extension" : ext) + ")"};
  }
  // On failure file_size returns the largest value, not 0, so an unknown size passes here and a
  // real read problem surfaces when the PDF is attached.
  if (fs::file_size(pdf_path, ec) == 0 && !ec) {
    return {false, "PDF file is empty (0 bytes): " + pdf_path};
  }

  // A caller's subject is used as it stands, even when empty, and its placeholders aren't filled.
  const std::string final_subject =
      subject
          ? *subject
          : config::fill_placeholders(stock_texts(language).subject, {{"number", invoice_number}});
  std::string final_body;
  if (!body) {
    final_body = default_invoice_body(recipient_name, invoice_number, language, pay_text);
  } else if (!pay_text.empty()) {
    // Payment text follows a caller's own body after one blank line; in the stock body it goes
    // before the sign-off instead.
    final_body = utils::rstrip(*body) + "\n\n" + utils::strip(pay_text);
  } else {
    final_body = *body;
  }

  const auto log = utils::get_logger("services.email_service");
  utils::mime::Message msg;
  // The PDF is mandatory: if it can't be read, the send ends here with a failure result. The text
  // part is added first so that it precedes the attachments.
  try {
    msg.headers = {{"From", utils::mime::mailbox(config_->from_name, sender_address())},
                   {"To", to_email},
                   {"Subject", final_subject}};
    msg.parts.push_back({.content_type = "text/plain", .charset = "utf-8", .data = final_body});
    msg.parts.push_back(attachment(pdf_path, "application/pdf"));
  } catch (const std::exception& e) {
    return {false, std::string("Error sending email: ") + e.what()};
  }
  // Further files are optional. One that is missing or unreadable is left out and the email still
  // goes; the skip shows up in the log, not in the result.
  for (const std::string& entry : extra_attachments) {
    if (entry.empty()) continue;
    if (!is_regular_file(entry)) {
      log->debug("Skipping extra attachment, not a file: {}", entry);
      continue;
    }
    try {
      msg.parts.push_back(attachment(entry, further_file_type(entry)));
    } catch (const std::exception& e) {
      log->warn("Failed to attach {}: {}", entry, e.what());
    }
  }
  return send_message(msg, to_email);
}

// Unlike send_invoice, this has no stock wording: an absent subject or body is sent empty. No
// attachment is mandatory, and each goes out as application/octet-stream whatever its extension.
MailResult EmailService::send_text(const std::string& to_email,
                                   const std::optional<std::string>& subject,
                                   const std::optional<std::string>& body,
                                   const std::vector<std::string>& attachments) const {
  if (config_ && config_->disabled) return {false, "Email sending is disabled in Settings"};
  if (!config_ || !config_->is_valid()) return {false, "SMTP configuration is incomplete"};
  if (to_email.empty()) return {false, "Recipient email is required"};

  const auto log = utils::get_logger("services.email_service");
  utils::mime::Message msg;
  try {
    msg.headers = {{"From", utils::mime::mailbox(config_->from_name, sender_address())},
                   {"To", to_email},
                   {"Subject", subject.value_or("")}};
    msg.parts.push_back(
        {.content_type = "text/plain", .charset = "utf-8", .data = body.value_or("")});
  } catch (const std::exception& e) {
    return {false, std::string("Error sending email: ") + e.what()};
  }
  for (const std::string& entry : attachments) {
    std::error_code ec;
    // Empty files are dropped without a log line. If the size can't be read, the value isn't 0, so
    // the file goes on to attachment, where a failure is logged.
    if (!is_regular_file(entry) || fs::file_size(entry, ec) == 0) continue;
    try {
      msg.parts.push_back(attachment(entry, "application/octet-stream"));
    } catch (const std::exception& e) {
      log->warn("Failed to attach {}: {}", entry, e.what());
    }
  }
  return send_message(msg, to_email);
}

}  // namespace qv::services
