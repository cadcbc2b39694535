// The bridge's services and how they are wired together: the record services, the issuing
// service with its renderer, queue hooks and mail attachments, the AEAT submission queue, the
// event log and its summary scheduler. A piece that cannot start is logged and stays empty; the
// members that need it answer service_unavailable.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "models/invoice.h"
#include "services/aeat/background_service.h"
#include "services/collections/collection_service.h"
#include "services/collections/reminder_scheduler.h"
#include "services/documents/document_service.h"
#include "services/einvoice/einvoice_email.h"
#include "services/event_log/event_log_service.h"
#include "services/event_log/event_summary_scheduler.h"
#include "services/fx/fx_rate_scheduler.h"
#include "services/fx/fx_rate_service.h"
#include "services/issuing/invoice_service.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/received/spending_import_service.h"
#include "services/received/spending_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/qr_service.h"
#include "services/verifactu/xml_service_events.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Runs one builder; a failure is logged and leaves the field empty.
template <class Build>
auto optional_service(const char* name, Build build) -> decltype(build()) {
  // The return type is the builder's own, so a builder has to return something nullptr converts
  // to, such as a unique_ptr or shared_ptr. A builder refuses to start by throwing: the text of
  // its exception ends up in the log line. Only std::exception is held back here; anything else
  // passes through to the caller.
  try {
    return build();
  } catch (const std::exception& e) {
    logger()->error("{} could not be started (its methods answer service_unavailable): {}", name,
                    e.what());
  }
  return nullptr;
}

// The issuing service's document renderer, over the QR service the issuing service owns; its
// documents print the payment instructions of the ledger.
services::InvoiceRenderer document_renderer(std::shared_ptr<const services::QRService> qr) {
  services::DocumentService::Options options;
  options.pay_instructions = [](const models::Invoice& invoice) {
    return services::pay_instructions(services::pay_fields(invoice));
  };
  // Without a QR service the document service is built through its other constructor. Both arms
  // make the same pointer type, which the conditional expression needs.
  auto document =
      qr ? std::make_shared<const services::DocumentService>(std::move(qr), std::move(options))
         : std::make_shared<const services::DocumentService>(std::move(options));
  // The lambda owns the document service through a shared_ptr, so copies of the renderer share one
  // instance, which lives as long as the last copy.
  return [document](const models::Invoice& invoice, const fs::path& pdf_path,
                    const std::string& language) {
    document->generate_invoice_pdf(invoice, pdf_path, language);
  };
}

// No head answers JSON null, which the chain head provider also returns when there is no queue.
// The timestamp key is left out when it is empty, so a reader has to test for its presence.
json chain_head_json(const std::optional<services::ChainHead>& head) {
  if (!head) return nullptr;
  json answer = {{"number", head->number}, {"date", head->date}, {"hash", head->hash}};
  if (!head->timestamp.empty()) answer["timestamp"] = head->timestamp;
  return answer;
}

}  // namespace

// Has to run before wire_services, which dereferences hash_service_ when it builds the event log.
void AppApi::wire_chain_services() {
  hash_service_ = std::make_unique<services::HashService>();
  // Kept in a shared_ptr field because release_spending_issuer_hook later compares this pointer
  // with the one installed. The function captures the bridge itself, so it must be withdrawn
  // before the bridge goes away.
  spending_issuer_provider_ =
      std::make_shared<const std::function<std::string()>>([this] { return active_issuer_nif(); });
  services::set_spending_issuer_provider(spending_issuer_provider_);
}

// The order follows the dependencies: the event log takes the XML builder, the summary scheduler
// takes the event log, and the spending services take the rates. storage_service_ and
// secure_config_ must already be set, since both are dereferenced here. The ledger and spending
// services are built outside optional_service, so an exception from one of them leaves this method
// and ends the wiring.
void AppApi::wire_services() {
  xml_service_ = optional_service(
      "xml_service", [] { return std::make_shared<const services::EventXmlBuilder>(); });

  invoice_service_ = optional_service("invoice_service", [this] {
    services::InvoiceService::Options options;
    options.make_renderer = document_renderer;
    return std::make_unique<services::InvoiceService>(storage_service_, fs::path(), options);
  });

  // The password is read inside the builder, so a failure to read it costs only the queue and the
  // rest of the wiring goes on.
  background_service_ = optional_service("background_service", [this] {
    std::string password = secure_config_->get_certificate_password();
    return std::make_unique<services::BackgroundService>(
        *storage_service_, find_certificate_path(), std::move(password),
        config::get_verifactu_config().use_production,
        services::BackgroundService::DEFAULT_RETRY_INTERVAL, queue_status_callback(),
        queue_accepted_callback());
  });

  migrate_local_default();

  // Both hooks are static members of InvoiceService, not state of this one object, and they
  // capture the bridge; unwire_services has to clear them before the bridge ends.
  if (invoice_service_) {
    services::InvoiceService::set_on_emitted(
        [this](const models::Invoice& invoice) { on_invoice_emitted(invoice); });
    if (background_service_) {
      // The queue in place at each issue: replace_queue may swap it.
      services::InvoiceService::set_chain_head_provider(
          [this](const std::string& nif, const std::string& name, const std::string& environment) {
            services::BackgroundService* queue = background_service();
            return queue != nullptr
                       ? chain_head_json(queue->recover_chain_head(nif, name, environment))
                       : json();
          });
    }
  }

  // xml_service_ may be empty at this point and is handed on as it is; the hash service and the
  // storage are dereferenced and must exist.
  event_log_service_ = optional_service("event_log_service", [this] {
    return std::make_unique<services::EventLogService>(*storage_service_, *hash_service_,
                                                       xml_service_);
  });
  // A missing service is thrown so that it shares one log line with a failure of the call below.
  // Either way the start goes on, without signing failures reaching the event log.
  try {
    if (!invoice_service_ || !event_log_service_) {
      throw std::runtime_error("the issuing service or the event log is not available");
    }
    // The lambda holds a raw pointer that does not keep the event log alive: event_log_service_
    // must not be replaced or freed while the issuing service can still report a signing failure.
    invoice_service_->set_event_log_service(
        [log = event_log_service_.get()](const std::string& context, const std::string& error) {
          log->record_signing_failure(context, error);
        });
  } catch (const std::exception& e) {
    logger()->error("invoice_service.event_log_service wiring failed: {}", e.what());
  }

  ledger_service_ = services::create_ledger_service(*storage_service_);
  ledger_report_service_ = std::make_unique<services::LedgerReportService>(*ledger_service_);

  event_summary_scheduler_ = optional_service("event_summary_scheduler", [this] {
    // The check turns a missing event log into an exception that optional_service can log.
    // Dereferencing the empty pointer instead would be undefined behaviour, which no catch stops.
    if (!event_log_service_) throw std::runtime_error("the event log is not available");
    return std::make_unique<services::EventSummaryScheduler>(*event_log_service_,
                                                             *storage_service_);
  });

  // Passed on as a callable and not as a value, so the settings are read from the secure
  // configuration whenever it is called. The rate service and its scheduler get the same one.
  const auto currency_settings = [this] { return secure_config_->get_currency_settings(); };
  fx_rate_service_ = optional_service("fx_rate_service", [&] {
    return std::make_unique<services::FxRateService>(
        *storage_service_,
        services::FxRateService::Options{.settings_provider = currency_settings});
  });
  // Without a rate service the lookup is an empty one, and both spending services are still built.
  const services::FxLookup rates =
      fx_rate_service_ ? services::fx_lookup_of(*fx_rate_service_) : services::FxLookup();
  spending_service_ = std::make_unique<services::SpendingService>(storage_service_, rates);
  spending_import_service_ = std::make_unique<services::SpendingImportService>(
      storage_service_, [this] { return active_issuer_nif(); }, rates);
  fx_rate_scheduler_ = optional_service("fx_rate_scheduler", [&] {
    if (!fx_rate_service_) throw std::runtime_error("the exchange-rate service is not available");
    return std::make_unique<services::FxRateScheduler>(*fx_rate_service_, currency_settings);
  });
}

// The hooks go first, so no new issue calls into the bridge while its workers are being ended. The
// reminder scheduler is only stopped and its object stays; the poller, the two other schedulers
// and the queue are destroyed.
void AppApi::unwire_services() {
  if (invoice_service_) {
    services::InvoiceService::set_on_emitted(nullptr);
    services::InvoiceService::set_chain_head_provider(nullptr);
  }
  release_spending_issuer_hook();
  // Their threads call back into the bridge: they end while every field still exists.
  if (reminder_scheduler_) reminder_scheduler_->stop();
  stripe_event_poller_.reset();
  event_summary_scheduler_.reset();
  fx_rate_scheduler_.reset();
  background_service_.reset();
}

// The installed provider is cleared only if it is still the one this bridge put there. If another
// has taken its place since, that one stays. A second call finds no match and does nothing.
void AppApi::release_spending_issuer_hook() {
  if (spending_issuer_provider_ &&
      services::spending_issuer_provider() == spending_issuer_provider_) {
    services::set_spending_issuer_provider(nullptr);
  }
}

// The invoice's own environment wins, and the saved mode counts only when it is empty. An invoice
// marked "local_compliance" gives false even if the saved mode is "production"; one with an empty
// environment then gives true. A saved value that is not text reads as "", so it gives false.
bool AppApi::in_sending_mode(const models::Invoice& invoice) const {
  std::string mode = invoice.environment;
  if (mode.empty()) {
    json saved = secure_config_->get("verifactu_mode", "local_compliance");
    mode = saved.is_string() ? saved.get<std::string>() : "";
  }
  return mode == "preproduction" || mode == "production";
}

void AppApi::on_invoice_emitted(const models::Invoice& invoice) {
  if (in_sending_mode(invoice) && background_service_) background_service_->request_run();
}

// Called by the queue, so a std::exception is logged here and does not travel back into it. The
// update comes second: where get_queue_status has a key of the same name, its value replaces the
// one passed in.
void AppApi::on_background_status_change(const std::string& status, const json& details) {
  try {
    json payload = {{"status", status}, {"details", details}};
    payload.update(get_queue_status());
    emit("queue:status", payload);
  } catch (const std::exception& e) {
    logger()->error("queue:status emit failed: {}", e.what());
  }
}

void AppApi::on_invoice_accepted(int64_t invoice_id, const std::string& invoice_number,
                                 const std::string& status) {
  // The event goes out before the mail is tried, so listeners do not wait for the mail.
  emit("invoice:accepted",
       {{"invoice_id", invoice_id}, {"invoice_number", invoice_number}, {"status", status}});
  try_send_invoice_email(invoice_id);
}

AppApi::QueueStatusCallback AppApi::queue_status_callback() {
  return [this](const std::string& status, const json& details) {
    on_background_status_change(status, details);
  };
}

AppApi::QueueAcceptedCallback AppApi::queue_accepted_callback() {
  return [this](int64_t id, const std::string& number, const std::string& status) {
    on_invoice_accepted(id, number, status);
  };
}

// The old queue is released before the new one is made, so this field never holds one while its
// successor starts. If make throws, the field stays empty and on_invoice_emitted simply requests
// no run. The chain head provider is left alone, since it looks up the queue at each call.
void AppApi::replace_queue(const QueueFactory& make) {
  background_service_.reset();
  background_service_ = make(queue_status_callback(), queue_accepted_callback());
}

}  // namespace qv::api
