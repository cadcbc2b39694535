// The event log of the local-compliance mode: the one path by which a system event becomes a
// fingerprinted, signed record of its issuer's event chain, stored and announced to the page.
// Its entry points never throw; a failed append is recorded on the chain as a fingerprint or
// signing failure, and when that fails too, one line goes to a fallback file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/system_info.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;
class HashService;
class EventXmlBuilder;

struct EventLogEnvironment {
  // The configured computer-system identification every record carries.
  std::function<models::SystemInfo()> system_info;
  // The active issuer's tax ID ("" when none).
  std::function<std::string()> active_nif;
  // Absolute path of the fallback file; by default aeat_communication.log in the data folder.
  std::function<std::string()> fallback_path;
  // The version text of the start record.
  std::function<std::string()> app_version;
  // The registered name of the issuer with that tax ID ("" when unknown), for its documents.
  std::function<std::string(const std::string& nif)> issuer_name;
};

EventLogEnvironment default_event_log_environment();

class EventLogService {
 public:
  static constexpr std::string_view FAILURE_EVENT = "FALLO_GENERACION_HUELLA_FIRMA";
  using Emitter = std::function<void(const std::string& channel, const json& payload)>;

  EventLogService(StorageService& storage_service, HashService& hash_service,
                  std::shared_ptr<const EventXmlBuilder> xml_service = nullptr,
                  Emitter emitter = {},
                  EventLogEnvironment environment = default_event_log_environment());

  void bind_emitter(Emitter emitter);

  // {ok, id, hash_value, issuer_nif}; {ok: true, skipped: "not_local_mode"} outside the local
  // mode; {ok: false, error} on a failure. Never throws.
  json record_event(const std::string& event_type, const json& detail);
  json record_event(const std::string& event_type);
  // FALLO_GENERACION_HUELLA_FIRMA with {context, error}; never throws.
  json record_signing_failure(const std::string& context, const std::string& error);

  // The write path; a chain-lock time-out reaches the caller.
  json append_event(const std::string& event_type, const json& detail,
                    bool allow_when_failing = false);

  // --- checks and application lifecycle (event_log_service_checks.cpp) ---
  // The event chain verified without writing anything: {ok, valid, issuer_nif}.
  json verify_chain(const std::string& issuer_nif = "");
  json run_facturacion_anomaly_check();
  json run_eventos_anomaly_check();
  // Reconciles the previous run, then records SIF_ARRANQUE_NO_VERIFACTU.
  json on_app_startup();
  // A summary "cierre_no_registrado" when the issuer's newest event does not end a run.
  json reconcile_shutdown();
  // The shutdown summary, then SIF_APAGADO.
  json on_app_shutdown();

  // --- summaries (event_log_service_summaries.cpp) ---
  json generate_periodic_summary(const std::string& reason = "periodic_6h");
  json generate_shutdown_summary();
  json build_and_append_summary(const std::string& issuer_nif, const std::string& reason,
                                const std::optional<utils::DateTime>& period_end = std::nullopt);
  // Where the issuer's next summary begins: the end of its newest summary, else its oldest
  // record of the 500 newest, else `fallback`.
  utils::DateTime period_start_for(const std::string& issuer_nif,
                                   const utils::DateTime& fallback) const;

  bool local_mode_active() const;
  std::string resolve_issuer_nif() const;
  void emit_safe(const std::string& channel, const json& payload) const;
  void fallback_log(const std::string& message) const;

 private:
  std::string issuer_name(const std::string& nif) const;
  void record_failure_locked(const std::string& context, const std::string& error);
  json run_anomaly_check(const std::string& chain, const std::string& lanza_type,
                         const std::string& detected_type,
                         const std::function<bool(const std::string&)>& verify);

  StorageService& storage_;
  HashService& hash_;
  std::shared_ptr<const EventXmlBuilder> xml_;
  EventLogEnvironment environment_;

  mutable std::mutex emitter_mutex_;  // guards emitter_
  Emitter emitter_;

  std::recursive_mutex lock_;           // the write section, taken after the chain lock
  bool writing_failure_event_ = false;  // read and written only under lock_
};

}  // namespace qv::services
