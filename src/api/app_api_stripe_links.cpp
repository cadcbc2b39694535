// The invoice payment-link service of the bridge: built over the store and the collection
// service, hooked into the ledger and the issue path, and read by the invoice detail and mails;
// and the events poller that settles links and follows debits from each account's event list.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "services/collections/collection_service.h"
#include "services/issuing/invoice_service.h"
#include "services/received/spending_service.h"
#include "services/sales/budget_service.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fee_service.h"
#include "services/stripe/stripe_mandate_service.h"

namespace qv::api {

// The order matters: debits are handed the link and mandate services, and the hooks and payment
// sources below copy the pointers built here. The configuration, store, collection and spending
// services must exist before this runs; only the invoice service may be absent.
void AppApi::wire_stripe_links() {
  // Settings are read again at each call, so a saved change applies without rewiring. The captured
  // pointer does not own the configuration, which has to outlive the services holding this lambda.
  const auto settings = [config = secure_config_.get()] {
    return config->get_collections_settings();
  };
  // The key is looked up by NIF at each call as well, so no key is fixed at wiring time.
  const auto key_for = [config = secure_config_.get()](const std::string& nif) {
    return config->get_issuer_stripe_key(nif);
  };
  services::InvoiceStripeService::Options options;
  options.settings_provider = settings;
  options.endpoint = stripe_endpoint();
  invoice_stripe_service_ = std::make_shared<services::InvoiceStripeService>(
      storage_service_, collection_service_, key_for, std::move(options));
  services::StripeMandateService::Options mandate_options;
  mandate_options.settings_provider = settings;
  // The mail, language and event callbacks capture this object, so it must still exist whenever a
  // service calls them.
  mandate_options.sender = [this](const std::string& to, const std::string& subject,
                                  const std::string& body,
                                  const std::vector<std::string>& attachments) {
    return send_reminder_email(to, subject, body, attachments);
  };
  mandate_options.smtp_ready = [this] { return reminder_smtp_ready(); };
  mandate_options.language_provider = [this] { return current_lang(); };
  mandate_options.endpoint = stripe_endpoint();
  stripe_mandate_service_ = std::make_shared<services::StripeMandateService>(
      storage_service_, key_for, std::move(mandate_options));
  services::StripeDebitService::Options debit_options;
  debit_options.settings_provider = settings;
  // Debits share the link service built above instead of having one of their own.
  debit_options.link_service = invoice_stripe_service_;
  debit_options.on_event = [this](const std::string& channel, const json& payload) {
    emit_collection_event(channel, payload);
  };
  debit_options.endpoint = stripe_endpoint();
  stripe_debit_service_ = std::make_shared<services::StripeDebitService>(
      storage_service_, collection_service_, stripe_mandate_service_, key_for,
      std::move(debit_options));

  services::StripeFeeService::Options fee_options;
  fee_options.keys_provider = [config = secure_config_.get()] {
    return config->iter_issuer_stripe_keys();
  };
  fee_options.settings_provider = settings;
  fee_options.endpoint = stripe_endpoint();
  // The fee service records a spending only through this callback, which borrows the spending
  // service without owning it.
  stripe_fee_service_ = std::make_shared<services::StripeFeeService>(
      storage_service_, collection_service_,
      [spendings = spending_service_.get()](const json& payload) {
        return spendings->create_spending(payload);
      },
      std::move(fee_options));

  // Weak: the collection service would otherwise keep the link service that holds it alive.
  collection_service_->after_collection =
      [links = std::weak_ptr<services::InvoiceStripeService>(invoice_stripe_service_)](
          const std::string& source_type, int64_t source_id, const std::string& method) {
        // Locking keeps the link service alive for the length of the call; once it is gone, a
        // collection passes without this step.
        if (const auto service = links.lock())
          service->on_collection(source_type, source_id, method);
      };
  // The hook gets both services, so issuing an invoice can reach its payment link and its debit.
  if (invoice_service_) {
    invoice_service_->set_collection_hook(std::make_shared<services::StripeIssueHook>(
        invoice_stripe_service_, stripe_debit_service_));
  }

  // Payment sources hold shared pointers to const: they keep the services alive but can call only
  // their const methods.
  const std::shared_ptr<const services::InvoiceStripeService> links = invoice_stripe_service_;
  payment_sources_.stripe_state = [links](int64_t id, const std::string& issuer_nif) {
    return links->state(id, issuer_nif);
  };
  payment_sources_.stripe_link = [links](int64_t id) { return links->links().get(id); };
  const std::shared_ptr<const services::StripeDebitService> debits = stripe_debit_service_;
  payment_sources_.debit_state = [debits](int64_t id, const json& row) {
    return debits->debit_state(id, row);
  };
  payment_sources_.pay_debit_for = [debits](int64_t id) { return debits->pay_debit_for(id); };
}

// Runs after wire_stripe_links(), since the link, debit, mandate and fee pointers are taken as
// they stand now and would still be null before it.
void AppApi::wire_stripe_poller() {
  services::StripeEventPoller::Options options;
  options.budgets = budget_service_;
  options.debits = stripe_debit_service_;
  options.mandates = stripe_mandate_service_;
  options.fees = stripe_fee_service_;
  // The keys are listed anew at each call, so the poller can see an issuer's key saved after
  // wiring.
  options.keys_provider = [config = secure_config_.get()] {
    return config->iter_issuer_stripe_keys();
  };
  // Poller events leave by the same emit_collection_event() path as those of the debit service.
  options.on_event = [this](const std::string& channel, const json& payload) {
    emit_collection_event(channel, payload);
  };
  options.endpoint = stripe_endpoint();
  stripe_event_poller_ = std::make_shared<services::StripeEventPoller>(
      storage_service_, invoice_stripe_service_, std::move(options));
}

}  // namespace qv::api
