// The payment ledger and the collection service of the bridge, and where their payment
// instructions go: the issuing service's invoice mails, the invoice detail and the stored
// invoices' mails.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/serializers.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/collections/reminder_scheduler.h"
#include "services/collections/reminder_service.h"
#include "services/issuing/invoice_service.h"
#include "services/mail/email_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

// Builds the collection services in order of dependence and connects them to the rest of the
// bridge through callbacks. Payments feed the collection service, which feeds the reminder
// service, which in turn feeds the scheduler. The reminder service gets its settings, mail,
// language and pay links through hooks that call back into this object, and events from both
// services leave through emit_collection_event.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

// The order matters: each service is handed the ones built before it, so moving one up would pass
// on an empty pointer.
void AppApi::wire_collection_services() {
  payment_service_ = std::make_shared<services::PaymentService>(storage_service_);
  collection_service_ = std::make_shared<services::CollectionService>(
      storage_service_, payment_service_, [this](const std::string& channel, const json& payload) {
        emit_collection_event(channel, payload);
      });

  // The payment sources hold their own shared pointer instead of going through this, so the
  // service lives as long as any of these callbacks does.
  const std::shared_ptr<const services::CollectionService> collections = collection_service_;
  payment_sources_.pay_instructions = [collections](const json& record, double paid) {
    return collections->pay_instructions(record, paid);
  };
  payment_sources_.pay_instructions_text = [collections](const json& row, const std::string& lang,
                                                         double paid) {
    return collections->pay_instructions_text(row, lang, paid);
  };
  payment_sources_.outstanding = [collections](const std::string& source_type, int64_t id) {
    return collections->outstanding(source_type, id);
  };
  // The issuing service may be absent. Its text is worked out from the invoice alone, with no paid
  // amount.
  if (invoice_service_) {
    invoice_service_->set_pay_text_source(
        [](const models::Invoice& invoice, const std::string& language) {
          return services::pay_instructions_text(services::pay_fields(invoice), language);
        });
  }

  services::ReminderService::Hooks hooks;
  // Captures a plain pointer, so the configuration must outlive the reminder service. Settings are
  // fetched at each call, and a change applies without wiring again.
  hooks.settings_provider = [config = secure_config_.get()] {
    return config->get_collections_settings();
  };
  hooks.sender = [this](const std::string& to_email, const std::string& subject,
                        const std::string& body, const std::vector<std::string>& attachments) {
    return send_reminder_email(to_email, subject, body, attachments);
  };
  hooks.smtp_ready = [this] { return reminder_smtp_ready(); };
  hooks.language_provider = [this] { return current_lang(); };
  hooks.link_provider = [this](const json& row) { return reminder_pay_link(row); };
  hooks.on_event = [this](const std::string& channel, const json& payload) {
    emit_collection_event(channel, payload);
  };
  // The hooks are moved in and must not be used after this line.
  reminder_service_ = std::make_shared<services::ReminderService>(
      storage_service_, collection_service_, std::move(hooks));
  reminder_scheduler_ = std::make_shared<services::ReminderScheduler>(reminder_service_);
}

// Mail counts as ready when SMTP is configured and not switched off. A configuration without a
// disabled entry yields null, which is not truthy, so it is ready.
bool AppApi::reminder_smtp_ready() const {
  if (!secure_config_->is_smtp_configured()) return false;
  const json smtp = secure_config_->get_smtp_config();
  return !(smtp.is_object() && utils::truthy(smtp.value("disabled", json())));
}

std::pair<bool, std::string> AppApi::send_reminder_email(
    const std::string& to_email, const std::string& subject, const std::string& body,
    const std::vector<std::string>& attachments) {
  // A new sender is made for each mail, so it uses the SMTP settings as they are at that moment.
  const services::EmailService sender(
      services::SMTPConfig::from_dict(secure_config_->get_smtp_config()),
      connection_targets_.mail_ca_bundle);
  const services::MailResult result = sender.send_text(to_email, subject, body, attachments);
  return {result.ok, result.message};
}

json AppApi::reminder_pay_link(const json& row) const {
  // With neither a debit nor a Stripe source set there is no link to add, and the row goes back
  // unchanged.
  if (!payment_sources_.pay_debit_for && !payment_sources_.stripe_link) return row;
  return with_pay_link(row);
}

// A failed emit is only logged, so that a page which cannot be reached does not break the payment
// or reminder that raised the event.
void AppApi::emit_collection_event(const std::string& channel, const json& payload) {
  try {
    emit(channel, to_jsonable(payload));
  } catch (const std::exception& e) {
    logger()->debug("collection event emit failed: {}", e.what());
  }
}

}  // namespace qv::api
