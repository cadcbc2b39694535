// The one mail sender: the SMTP settings record, the connection test, delivery over STARTTLS or
// implicit TLS (always authenticated), and the invoice and plain-text mails.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::mime {
struct Message;
}

namespace qv::services {

// Any refusal or protocol failure of the SMTP exchange; the description carries the server's
// reply code and text where the server refused something.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SmtpAuthenticationError : public SmtpError {
 public:
  using SmtpError::SmtpError;
};
class SmtpRecipientRefused : public SmtpError {
 public:
  using SmtpError::SmtpError;
};
// The server's first reply was not 220.
class SmtpGreetingRefused : public SmtpError {
 public:
  using SmtpError::SmtpError;
};
// No SMTP exchange took place: a bad host or port, a refused connection, a time-out, a failed
// TLS handshake or certificate verification.
class MailTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SMTPConfig {
  std::string host;
  int64_t port = 587;
  std::string user;
  std::string password;
  bool use_tls = true;  // true: STARTTLS on a plain connection; false: implicit TLS
  std::string from_email;
  std::string from_name;
  bool disabled = false;

  bool is_valid() const;
  // The stored `smtp` group; throws std::invalid_argument for a port that is null, not a number
  // or text, or text that is not a whole number, and for a group that is not an object.
  static SMTPConfig from_dict(const json& data);
  json to_dict() const;
  // The record the settings page tests: the fields being edited, where an empty password takes
  // the stored one only when host, port and user are the stored ones, so a stored password is
  // never sent to another server or account.
  static SMTPConfig for_test(const json& edited, const json& stored);
};

struct MailResult {
  bool ok = false;
  std::string message;
};

class EmailService {
 public:
  // `ca_bundle_path`: trusted roots for the server certificate; empty means the system's.
  explicit EmailService(std::optional<SMTPConfig> config = std::nullopt,
                        std::string ca_bundle_path = {});

  const std::optional<SMTPConfig>& config() const { return config_; }
  void set_config(std::optional<SMTPConfig> config) { config_ = std::move(config); }

  // Connects, logs in and ends the session; never throws.
  MailResult test_connection() const;

  MailResult send_invoice(const std::string& to_email, const std::string& recipient_name,
                          const std::string& invoice_number, const std::string& pdf_path,
                          const std::optional<std::string>& subject = std::nullopt,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::string& language = "es",
                          const std::vector<std::string>& extra_attachments = {},
                          const std::string& pay_text = "") const;

  MailResult send_text(const std::string& to_email, const std::optional<std::string>& subject,
                       const std::optional<std::string>& body,
                       const std::vector<std::string>& attachments = {}) const;

  // The stock invoice body in one of seven languages (others: English).
  static std::string default_invoice_body(const std::string& recipient_name,
                                          const std::string& invoice_number,
                                          const std::string& language = "es",
                                          const std::string& pay_text = "");

  // "Name <address>" or the address alone; the address is from_email, else user. Needs a
  // config.
  std::string format_from_address() const;

  // Hands a finished message to the server for the one recipient; throws the error kinds above.
  MailResult deliver(const utils::mime::Message& msg, const std::string& to_email) const;

 private:
  std::string sender_address() const;
  // Maps a failure of composing or delivering to the mail operations' messages.
  MailResult send_message(const utils::mime::Message& msg, const std::string& to_email) const;
  // One authenticated session: sends `message` to `recipient` when given, else only logs in.
  void smtp_session(const std::string* message, const std::string& recipient,
                    long timeout_seconds) const;

  std::optional<SMTPConfig> config_;
  std::string ca_bundle_path_;
};

}  // namespace qv::services
