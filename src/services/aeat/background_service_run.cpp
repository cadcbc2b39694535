// One run of the submission queue: the mode and connectivity checks, then every pending record
// of the mode's environment in chain order, each rebuilt, sent, judged and stored.
#include <nlohmann/json.hpp>

#include <chrono>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "models/verifactu_record.h"
#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_answers.h"
#include "services/store/storage_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.background_service"); }

std::string text_of(const json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : "";
}

bool non_empty_object(const json& value) { return value.is_object() && !value.empty(); }

models::SystemInfo system_info_for(const config::VerifactuConfig& identity, int64_t issuers) {
  models::SystemInfo info;
  info.producer_name = identity.producer_name;
  info.producer_nif = identity.producer_nif;
  info.system_name = identity.system_name;
  info.system_id = identity.system_id;
  info.version = identity.version;
  info.installation_number = identity.installation_number;
  info.verifactu_only = false;
  info.other_use = false;
  info.multi_ot = true;
  info.indicador_multiples_ot = issuers > 1;
  return info;
}

}  // namespace

bool BackgroundService::process_pending_run() {
  {
    std::lock_guard lock(fields_mutex_);
    last_run_time_ = utils::now_utc();
  }
  notify_status_change("processing");
  try {
    const json mode_value = config::SecureConfig().get("verifactu_mode", "local_compliance");
    const std::string mode =
        mode_value.is_string() ? mode_value.get<std::string>() : utils::to_str(mode_value);
    if (mode == "local_compliance") {
      logger()->info("Queue idle (local compliance mode)");
      notify_status_change("idle");
      return true;
    }
    use_production_ = mode == "production";
    if (!environment_.is_online(3.0)) {
      logger()->warn("Skipping processing: no internet connection");
      set_last_error("No internet connection");
      notify_status_change("offline");
      return false;
    }
    std::vector<json> pending = storage_service_.get_pending_invoices(mode);
    if (pending.empty()) {
      logger()->info("No pending invoices to process");
      notify_status_change("idle");
      return true;
    }
    std::erase_if(pending, [](const json& row) { return text_of(row, "invoice_type") == "SEED"; });
    if (pending.empty()) {
      logger()->info("No pending invoices to process (after filtering)");
      notify_status_change("idle");
      return true;
    }
    // Records naming a producer that does not exist are held until the identity is set.
    if (!producer_configured()) {
      const std::string reason =
          "Producer identity not configured (verifactu_producer_nif): records stay queued";
      logger()->warn("{}", reason);
      error_count_ += static_cast<int64_t>(pending.size());
      set_last_error(reason);
      notify_status_change("partial");
      return false;
    }
    logger()->info("Processing {} pending invoices", pending.size());

    bool all_success = true;
    for (const json& row : pending) {
      const std::string label = text_of(row, "invoice_series") + text_of(row, "invoice_number");
      try {
        const int64_t invoice_id = row.at("db_id").get<int64_t>();
        if (submit_single_invoice(invoice_id, label)) {
          ++success_count_;
        } else {
          ++error_count_;
          all_success = false;
        }
      } catch (const std::exception& error) {
        logger()->error("Error processing invoice {}: {}", label, error.what());
        ++error_count_;
        set_last_error(error.what());
        all_success = false;
      }
    }
    if (all_success) {
      set_last_error(std::nullopt);
      notify_status_change("completed");
    } else {
      notify_status_change("partial");
    }
    return all_success;
  } catch (const std::exception& error) {
    logger()->error("Error processing pending invoices: {}", error.what());
    set_last_error(error.what());
    notify_status_change("error");
    return false;
  }
}

bool BackgroundService::submit_single_invoice(int64_t invoice_id, const std::string& label) {
  try {
    const json full = storage_service_.get_invoice_with_status(invoice_id);
    if (!full.is_object()) {
      logger()->error("Invoice {} not found in database", label);
      return false;
    }
    const std::string previous_hash = text_of(full, "previous_hash");
    const std::string previous_number = text_of(full, "previous_invoice_number");
    const std::string previous_date = text_of(full, "previous_invoice_date");
    if (!previous_hash.empty() && (previous_number.empty() || previous_date.empty())) {
      logger()->error("Invoice {}: previous record unknown, not sent", label);
      set_last_error("Invoice " + label + ": previous record unknown");
      return false;
    }
    models::Invoice invoice = models::Invoice::from_dict(full);

    std::string party_nif;
    std::string party_name;
    if (invoice.emitter_source == "destinatario") {
      party_nif = text_of(full, "recipient_nif");
      if (party_nif.empty()) party_nif = invoice.recipient.nif;
      party_name = invoice.recipient.name;
    } else {
      party_nif = text_of(full, "issuer_nif");
      if (party_nif.empty()) party_nif = invoice.issuer.nif;
      party_name = invoice.issuer.name;
    }

    const config::CertificatePair cert = resolve_cert(party_nif);
    if (cert.path.empty() || cert.password.empty()) {
      logger()->warn("No certificate configured for {} — invoice {} stays queued", party_nif,
                     label);
      set_last_error("No certificate configured for " + party_nif);
      return false;
    }
    const CertLookup lookup = get_cert_info(party_nif);
    if (lookup.wrong_password) {
      // The submission could only fail on it, at every run, for ever.
      logger()->warn("Certificate for {} does not open with its password — invoice {} stays queued",
                     party_nif, label);
      set_last_error("Incorrect certificate password for " + party_nif);
      return false;
    }
    if (lookup.info && !party_nif.empty()) {
      const IssuerMatch match = lookup.info->matches_issuer(party_nif, party_name);
      if (!match.ok) {
        logger()->warn("Blocking AEAT submission for invoice {}: {}", label, match.reason);
        set_last_error("Certificate mismatch: " + match.reason);
        return false;
      }
    }

    // Lateness is judged after the wait the agency asked for.
    if (!honour_send_interval()) {
      logger()->info("Invoice {}: not sent, the queue is shutting down", label);
      return false;
    }
    int64_t issuers = 1;
    try {
      issuers = storage_service_.get_issuer_count();
    } catch (const std::exception&) {
      issuers = 1;
    }
    const std::optional<models::RecordTimestamp> generated = invoice.generation_timestamp;
    const models::VerifactuRecord record(
        {.invoice = invoice,
         .hash_value = text_of(full, "hash_value"),
         .previous_hash = previous_hash,
         .previous_invoice_number = previous_number,
         .previous_invoice_date = previous_date,
         .generation_timestamp = generated,
         .system_info = system_info_for(environment_.verifactu_config(), issuers)});
    const bool late =
        is_late_send(generated ? generated->date_time() : std::optional<utils::DateTime>{});
    const std::string envelope =
        XMLService().generate_invoice_xml(record, true, false, std::nullopt, false, late);
    if (late) logger()->info("Invoice {}: late send, Incidencia=S", label);

    const AEATService client(use_production_, false, environment_.endpoints);
    const json result = client.submit_invoice(envelope, cert.path, cert.password);

    json parsed = json::object();
    if (non_empty_object(result.value("parsed", json()))) {
      parsed = result["parsed"];
    } else if (!text_of(result, "response").empty()) {
      parsed = parse_response(text_of(result, "response"));
    }
    note_send_interval(parsed);
    const SendOutcome outcome = classify_send(result, parsed);
    const std::string response = text_of(result, "response");

    if (outcome.outcome == "retry" || outcome.outcome == "count") {
      if (outcome.outcome == "count") {
        const int64_t attempts = storage_service_.count_aeat_attempt(invoice_id);
        if (attempts >= MAX_SEND_ATTEMPTS) {
          storage_service_.update_aeat_status(invoice_id, "Error", std::nullopt,
                                              response.empty() ? outcome.detail : response);
          logger()->error("Invoice {}: no valid AEAT answer after {} attempts, left the queue",
                          label, attempts);
        }
      }
      logger()->error("AEAT submission failed for {}: {}", label, outcome.detail);
      set_last_error(outcome.detail);
      return false;
    }
    const std::string csv = outcome.outcome == "accepted" ? text_of(parsed, "csv") : "";
    storage_service_.update_aeat_status(invoice_id, outcome.status, csv, response);
    logger()->info("Invoice {}: {}", label, outcome.status);
    if (outcome.outcome == "error") set_last_error(outcome.status + ": " + outcome.detail);
    if (outcome.outcome != "accepted") return false;
    if (on_invoice_accepted_) {
      try {
        on_invoice_accepted_(invoice_id, label, outcome.status.substr(0, outcome.status.find(':')));
      } catch (const std::exception& error) {
        logger()->error("Error in on_invoice_accepted callback: {}", error.what());
      }
    }
    return true;
  } catch (const std::exception& error) {
    logger()->error("Error submitting invoice {}: {}", label, error.what());
    set_last_error(error.what());
    return false;
  }
}

bool BackgroundService::honour_send_interval() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_send_allowed_) return !shutting_down_;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(next_send_allowed_ - now);
  if (environment_.wait_before_send) {
    environment_.wait_before_send(wait);
    return !shutting_down_;
  }
  std::unique_lock lock(shutdown_mutex_);
  shutdown_cv_.wait_until(lock, next_send_allowed_, [&] { return shutting_down_.load(); });
  return !shutting_down_;
}

void BackgroundService::note_send_interval(const json& parsed) {
  const json value = parsed.value("tiempo_espera_envio", json(nullptr));
  std::optional<int64_t> seconds =
      value.is_string() ? utils::parse_int(value.get<std::string>()) : std::nullopt;
  if (!seconds || *seconds <= 0) return;
  // Clamped before any arithmetic: the largest integers overflow a time point.
  if (*seconds > MAX_SEND_WAIT_SECONDS) {
    logger()->warn("TiempoEsperaEnvio of {} seconds taken as {}", *seconds, MAX_SEND_WAIT_SECONDS);
    seconds = MAX_SEND_WAIT_SECONDS;
  }
  next_send_allowed_ = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
}

}  // namespace qv::services
