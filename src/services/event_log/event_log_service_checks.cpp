// The anomaly checks of an issuer's two chains, and the records of the program's start and
// shutdown, with the reconciliation of a previous run that ended without recording its end.
#include <nlohmann/json.hpp>

#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.event_log_service"); }

// Skipped checks answer ok without a "valid" member, so a caller has to look for "skipped" before
// it reads the verdict.
const json NOT_LOCAL = {{"ok", true}, {"skipped", "not_local_mode"}};
const json NO_ISSUER = {{"ok", true}, {"skipped", "no_active_issuer"}};

}  // namespace

// A broken chain answers ok true with valid false; ok is false only when the verification itself
// throws. The tax ID is passed on as given, with no fallback to the active issuer and no test of
// the mode.
json EventLogService::verify_chain(const std::string& issuer_nif) {
  try {
    return {{"ok", true},
            {"valid", storage_.verify_event_chain(issuer_nif)},
            {"issuer_nif", issuer_nif}};
  } catch (const std::exception& error) {
    logger()->error("verify_chain failed: {}", error.what());
    return {{"ok", false}, {"error", error.what()}};
  }
}

json EventLogService::run_anomaly_check(const std::string& chain, const std::string& lanza_type,
                                        const std::string& detected_type,
                                        const std::function<bool(const std::string&)>& verify) {
  if (!local_mode_active()) return NOT_LOCAL;
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return NO_ISSUER;
  try {
    const json detail = {{"issuer_nif", nif}, {"chain", chain}};
    // The launch record is written before the verification, so a check of the event chain runs
    // over a chain that already includes it. Its answer is not examined: the verification runs
    // even if the record could not be stored.
    record_event(lanza_type, detail);
    // Starting from false makes a verification that throws count as an anomaly, with the same
    // detection record and alarm as a broken chain.
    bool valid = false;
    try {
      valid = verify(nif);
    } catch (const std::exception& error) {
      logger()->error("verify raised during {} anomaly check: {}", chain, error.what());
    }
    if (!valid) {
      record_event(detected_type, detail);
      emit_safe("alarm:integrity", {{"chain", chain},
                                    {"issuer_nif", nif},
                                    {"detected_at", utils::isoformat(utils::now_madrid())}});
    }
    return {{"ok", true}, {"valid", valid}, {"issuer_nif", nif}, {"chain", chain}};
  } catch (const std::exception& error) {
    logger()->error("anomaly check failed for chain={}: {}", chain, error.what());
    return {{"ok", false}, {"error", error.what()}, {"chain", chain}};
  }
}

// The chain verified here is the one behind verify_hash_chain, but the launch and detection
// records still go to the event chain.
json EventLogService::run_facturacion_anomaly_check() {
  return run_anomaly_check(
      "facturacion", "LANZA_DETECCION_ANOMALIA_FACTURACION", "DETECCION_ANOMALIA_FACTURACION",
      [this](const std::string& nif) { return storage_.verify_hash_chain(nif); });
}

json EventLogService::run_eventos_anomaly_check() {
  return run_anomaly_check(
      "eventos", "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS",
      [this](const std::string& nif) { return storage_.verify_event_chain(nif); });
}

json EventLogService::on_app_startup() {
  try {
    // The reconciliation must come before the start record. Afterwards the newest event would be
    // that start record, and a run that ended properly would look unfinished.
    reconcile_shutdown();
  } catch (const std::exception& error) {
    logger()->error("reconcile_shutdown failed (non-fatal): {}", error.what());
  }
  std::string version;
  try {
    version = environment_.app_version ? environment_.app_version() : "";
  } catch (const std::exception&) {
    // An unreadable version is recorded as empty text, so the start itself is still logged.
    version.clear();
  }
  return record_event("SIF_ARRANQUE_NO_VERIFACTU", {{"version", version}});
}

json EventLogService::reconcile_shutdown() {
  if (!local_mode_active()) return NOT_LOCAL;
  const std::string nif = resolve_issuer_nif();
  if (nif.empty()) return NO_ISSUER;
  json last;
  try {
    last = storage_.get_last_event_row(nif);
  } catch (const std::exception& error) {
    logger()->error("reconcile_shutdown: get_last_event_row failed: {}", error.what());
    return {{"ok", false}, {"error", error.what()}};
  }
  // On an empty chain there is no earlier run to close.
  if (!last.is_object()) return {{"ok", true}, {"skipped", "no_prior_events"}};
  const json type = last.value("event_type", json(""));
  const std::string kind = utils::strip(type.is_string() ? type.get<std::string>() : "");
  // A shutdown record or a summary as the newest event means nothing is left to close. If the
  // newest is SIF_ARRANQUE_NO_VERIFACTU, for example, the run ended without a trace and a summary
  // is appended for it now.
  if (kind == "SIF_APAGADO" || kind == "RegistroResumenEventos") {
    return {{"ok", true}, {"skipped", "clean_shutdown"}};
  }
  return build_and_append_summary(nif, "cierre_no_registrado");
}

json EventLogService::on_app_shutdown() {
  try {
    // The summary goes first so that SIF_APAGADO ends up as the newest event, which
    // reconcile_shutdown looks for at the next start. If the summary throws, the shutdown record
    // is still attempted.
    generate_shutdown_summary();
  } catch (const std::exception& error) {
    logger()->error("generate_shutdown_summary failed (non-fatal): {}", error.what());
  }
  return record_event("SIF_APAGADO");
}

}  // namespace qv::services
