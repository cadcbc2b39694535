// The mail server card: the stored SMTP settings without their password, saving them, and a
// connection test on the values of the form. An empty password on the form keeps (or tests
// with) the stored one only for the stored host, port and user, so it never reaches another
// server or account.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/mail/email_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

constexpr int64_t DEFAULT_PORT = 587;

// A port as the card reads it: missing, empty, zero or not a whole number gives the default.
int64_t port_of(const json& value) {
  const std::optional<int64_t> port = utils::truthy(value) ? utils::to_int(value) : std::nullopt;
  return port && *port != 0 ? *port : DEFAULT_PORT;
}

std::string trimmed_field(const json& payload, const char* key) {
  return utils::strip(text_or_empty(payload.value(key, json())));
}

// The settings the form describes, its password filled from the stored one where allowed.
services::SMTPConfig form_config(const json& payload_arg, const json& stored) {
  const json payload = payload_arg.is_null() ? json::object() : payload_arg;
  if (!payload.is_object()) throw std::invalid_argument("the mail settings must be an object");
  const json form = {
      {"host", trimmed_field(payload, "host")},
      {"port", port_of(payload.value("port", json()))},
      {"user", trimmed_field(payload, "user")},
      {"password", trimmed_field(payload, "password")},
      {"use_tls", payload.contains("use_tls") ? utils::truthy(payload["use_tls"]) : true},
      {"from_email", trimmed_field(payload, "from_email")},
      {"from_name", trimmed_field(payload, "from_name")},
      {"disabled", utils::truthy(payload.value("disabled", json(false)))}};
  return services::SMTPConfig::for_test(form, stored);
}

}  // namespace

json AppApi::get_smtp_config() const {
  const json stored = secure_config_->get_smtp_config();
  const auto text = [&](const char* key) { return text_or_empty(stored.value(key, json())); };
  return {{"ok", true},
          {"host", text("host")},
          {"port", port_of(stored.value("port", json()))},
          {"user", text("user")},
          {"from_email", text("from_email")},
          {"from_name", text("from_name")},
          {"use_tls", stored.contains("use_tls") ? utils::truthy(stored["use_tls"]) : true},
          {"disabled", utils::truthy(stored.value("disabled", json(false)))},
          {"has_password", !text("password").empty()}};
}

json AppApi::save_smtp_config(const json& payload) {
  const services::SMTPConfig config = form_config(payload, secure_config_->get_smtp_config());
  if (!secure_config_->set_smtp_config(config.to_dict())) {
    return {{"ok", false}, {"reason", "save_failed"}};
  }
  refresh_email_services();
  return {{"ok", true}, {"has_password", !config.password.empty()}};
}

json AppApi::test_smtp(const json& payload) const {
  const services::SMTPConfig config = form_config(payload, secure_config_->get_smtp_config());
  if (!config.is_valid()) return {{"ok", false}, {"reason", "incomplete"}};
  const services::MailResult result =
      services::EmailService(config, connection_targets_.mail_ca_bundle).test_connection();
  if (!result.ok) return {{"ok", false}, {"error", result.message}};
  return {{"ok", true}, {"message", result.message}};
}

void AppApi::register_mail_settings_methods() {
  methods_.add({.name = "get_smtp_config"}, [this](const Args&) { return get_smtp_config(); });
  methods_.add({.name = "save_smtp_config"},
               [this](const Args& args) { return save_smtp_config(args[0]); });
  methods_.add({.name = "test_smtp"}, [this](const Args& args) { return test_smtp(args[0]); });
}

}  // namespace qv::api
