// What binding the emitter starts and what the shutdown stops, step by step in their fixed
// order, and the integrity checks of both record chains. Each step is guarded on its own: a
// service that is missing or fails logs the step's message and the next step still runs.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "services/aeat/background_service.h"
#include "services/backups/backup_service.h"
#include "services/collections/reminder_scheduler.h"
#include "services/event_log/event_log_service.h"
#include "services/event_log/event_summary_scheduler.h"
#include "services/fx/fx_rate_scheduler.h"
#include "services/hub/hub_sync_service.h"
#include "services/ledger/ledger_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Turns a null service into an exception that names it, so the steps below need no null check of
// their own. The reference it returns is good only while the owner keeps the service, so call it
// where the service is used and do not store the result.
template <class Service>
Service& require(Service* service, const char* name) {
  if (service == nullptr) throw std::runtime_error(std::string(name) + " is not available");
  return *service;
}

}  // namespace

void AppApi::start_idle_backups() {
  // Without a backup service the step simply ends. It does not throw as require would, so no
  // failure is reported.
  if (!backup_service_) return;
  // Every finished backup reaches the settings and the page, forced or idle, also while the
  // scheduler is off.
  const auto on_complete = [this](const json& result) { on_backup_complete(result); };
  // This comes before the check of "enabled" on purpose: moved below it, finished backups would go
  // unreported while idle backups are off.
  backup_service_->set_on_backup_complete(on_complete);
  json settings = secure_config_->get_backup_settings();
  // json::value throws on anything but an object, so other stored values are replaced by an empty
  // one and the defaults apply. Idle backups are then on, because a missing "enabled" counts as
  // true.
  if (!settings.is_object()) settings = json::object();
  if (!utils::truthy(settings.value("enabled", json(true)))) return;
  // The clamp works on 64 bits, so the later cast to int cannot overflow. A stored 0 becomes 1
  // minute and 2000000 becomes 1048576.
  const int64_t minutes = std::clamp<int64_t>(stored_idle_minutes(settings), 1, 1 << 20);
  backup_service_->start_idle_backup(static_cast<int>(minutes), 12, on_complete);
}

void AppApi::on_backup_complete(const json& result) {
  // Only last_backup is changed, and a result without a timestamp stores null there. A false
  // return is logged and the page is still told.
  if (!secure_config_->update_backup_settings(
          [&](json& settings) { settings["last_backup"] = result.value("timestamp", json()); })) {
    logger()->error("Persisting last_backup failed");
  }
  // An emitter that throws must not carry its exception back into the backup service that called
  // this.
  try {
    emit("backup:complete", result);
  } catch (const std::exception& e) {
    logger()->error("backup:complete emit failed: {}", e.what());
  }
}

// This only fills the two lists; nothing starts or stops here. The services are looked up when a
// step runs, not when it is built. In the stop list the event log's shutdown comes after the
// poller, the schedulers and the ledger worker.
void AppApi::build_lifecycle_steps() {
  start_steps_ = {
      {"event_log_service emitter wiring failed",
       [this] {
         std::shared_ptr<EventEmitter> emitter;
         {
           // The lock covers only the copy of the pointer. bind_emitter then runs without mutex_,
           // which bound_emitter also takes.
           std::lock_guard lock(mutex_);
           emitter = emitter_;
         }
         // The callback owns its copy of the pointer, so the emitter lives as long as the binding,
         // even if emitter_ is replaced. It is used without a null check: emitter_ must be set
         // before this step runs.
         require(event_log_service(), "event_log_service")
             .bind_emitter([emitter](const std::string& channel, const json& payload) {
               emitter->emit(channel, payload);
             });
       }},
      {"event_summary_scheduler.start failed",
       [this] { require(event_summary_scheduler(), "event_summary_scheduler").start(); }},
      {"stripe_event_poller.start failed",
       [this] { require(stripe_event_poller(), "stripe_event_poller").start(); }},
      {"reminder_scheduler.start failed",
       [this] { require(reminder_scheduler(), "reminder_scheduler").start(); }},
      {"fx_rate_scheduler.start failed",
       [this] { require(fx_rate_scheduler_.get(), "fx_rate_scheduler").start(); }},
      {"ledger worker start failed",
       [this] { require(ledger_service_.get(), "ledger_service").start_worker(); }},
      {"start_idle_backup failed (non-fatal)", [this] { start_idle_backups(); }},
  };
  // The agent-server controller and the hub synchroniser are skipped silently while absent.
  stop_steps_ = {
      {"backup scheduler stop failed",
       [this] {
         if (backup_service_) backup_service_->stop_scheduled_backups();
       }},
      {"hub_sync_service.stop failed",
       [this] {
         if (hub_sync_service_) hub_sync_service_->stop();
       }},
      {"stripe_event_poller.stop failed",
       [this] { require(stripe_event_poller(), "stripe_event_poller").stop(); }},
      {"reminder_scheduler.stop failed",
       [this] { require(reminder_scheduler(), "reminder_scheduler").stop(); }},
      {"fx_rate_scheduler.stop failed",
       [this] { require(fx_rate_scheduler_.get(), "fx_rate_scheduler").stop(); }},
      {"ledger worker stop failed",
       [this] { require(ledger_service_.get(), "ledger_service").stop_worker(); }},
      {"event_summary_scheduler.stop failed",
       [this] { require(event_summary_scheduler(), "event_summary_scheduler").stop(); }},
      {"event_log_service.on_app_shutdown failed",
       [this] { require(event_log_service(), "event_log_service").on_app_shutdown(); }},
      {"background_service.stop failed",
       [this] { require(background_service(), "background_service").stop(); }},
  };
}

// The top-level "ok" does not sum up the chains. It turns false only when a chain was skipped for
// want of an issuer; a chain that is broken or whose check threw shows that in its own entry, so
// callers must read both entries.
json integrity_verdict(const std::function<json()>& facturacion,
                       const std::function<json()>& eventos) {
  json answer = {{"ok", true}};
  for (const auto& [chain, check] :
       {std::pair<const char*, const std::function<json()>&>{"facturacion", facturacion},
        {"eventos", eventos}}) {
    // The try is inside the loop so that a throwing facturacion check still lets eventos be
    // checked.
    try {
      answer[chain] = check();
    } catch (const std::exception& e) {
      logger()->error("run_{}_anomaly_check failed: {}", chain, e.what());
      answer[chain] = {{"ok", false}, {"error", e.what()}, {"chain", chain}};
    }
  }
  // A chain skipped for want of an active issuer was never checked: nothing vouches for it.
  const auto unchecked = [&](const char* chain) {
    // A verdict that is not an object would make value() throw. An entry built in the catch above
    // has no "skipped" key, so it does not count as unchecked.
    const json& verdict = answer[chain];
    return verdict.is_object() && verdict.value("skipped", json()) == "no_active_issuer";
  };
  // One skipped chain is enough: with facturacion skipped and eventos checked, "ok" is false, yet
  // the eventos verdict stays in the answer.
  if (unchecked("facturacion") || unchecked("eventos")) {
    answer["ok"] = false;
    answer["reason"] = "no_active_issuer";
  }
  return answer;
}

json AppApi::verify_integrity_chains() {
  // require is called inside the lambdas, so a missing event log becomes an error entry for each
  // chain instead of an exception to the caller.
  return integrity_verdict(
      [this] {
        return require(event_log_service(), "event_log_service").run_facturacion_anomaly_check();
      },
      [this] {
        return require(event_log_service(), "event_log_service").run_eventos_anomaly_check();
      });
}

}  // namespace qv::api
