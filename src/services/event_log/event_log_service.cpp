/*
 * Appends system events to the hash chain of the active issuer. The record_ methods wrap
 * append_event and turn its exceptions into answers. Under the chain lock and then the mutex,
 * append_event reads the chain head, fingerprints the new record, builds its document and stores
 * both; it announces the event after leaving that section. A failure on the way goes to
 * record_failure_locked, which calls append_event again to put a failure event on the chain, while
 * a flag and the fallback file keep this from repeating without end.
 */
#include "services/event_log/event_log_service.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "config/version.h"
#include "models/registro_evento.h"
#include "services/aeat/xml_service_aeat_client.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service_events.h"
#include "utils/chain_lock.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.event_log_service"); }

json failed(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

// Each member is a callable that looks its value up when invoked, so a change of active issuer is
// seen by the next event without rebuilding the service.
EventLogEnvironment default_event_log_environment() {
  return {
      .system_info = [] { return models::configured_system_info(); },
      .active_nif = [] { return get_current_issuer_provider().get_active_nif(); },
      .fallback_path =
          [] {
            return (std::filesystem::path(config::get_data_subdir("")) / AEATService::LOG_FILE_NAME)
                .string();
          },
      .app_version = [] { return std::string(config::APP_VERSION); },
      .issuer_name =
          [](const std::string& nif) {
            const json issuer = get_issuer_repository().get(nif);
            // An unknown issuer or a name that is not text gives an empty name instead of an
            // exception.
            const json name = issuer.is_object() ? issuer.value("name", json("")) : json("");
            return name.is_string() ? name.get<std::string>() : std::string();
          }};
}

EventLogService::EventLogService(StorageService& storage_service, HashService& hash_service,
                                 std::shared_ptr<const EventXmlBuilder> xml_service,
                                 Emitter emitter, EventLogEnvironment environment)
    : storage_(storage_service),
      hash_(hash_service),
      xml_(std::move(xml_service)),
      environment_(std::move(environment)),
      emitter_(std::move(emitter)) {}

void EventLogService::bind_emitter(Emitter emitter) {
  std::lock_guard lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

// An absent setting counts as local mode, but a setting that cannot be read counts as not local,
// and then append_event skips the event. The configuration is opened again on each call.
bool EventLogService::local_mode_active() const {
  try {
    const json mode = config::SecureConfig().get("verifactu_mode", "local_compliance");
    return mode == "local_compliance";
  } catch (const std::exception& error) {
    logger()->debug("Could not read verifactu_mode: {}", error.what());
    return false;
  }
}

std::string EventLogService::resolve_issuer_nif() const {
  try {
    return environment_.active_nif ? environment_.active_nif() : "";
  } catch (const std::exception& error) {
    logger()->debug("Could not resolve issuer NIF: {}", error.what());
    return "";
  }
}

void EventLogService::emit_safe(const std::string& channel, const json& payload) const {
  // The emitter is copied under the mutex and called outside it, so a callback may itself call
  // bind_emitter without deadlock, and a slow one does not block others. An exception from it is
  // only logged, because the event is already stored by then.
  Emitter emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = emitter_;
  }
  if (!emitter) return;
  try {
    emitter(channel, payload);
  } catch (const std::exception& error) {
    logger()->debug("EventLogService emit failed: {}", error.what());
  }
}

// The last resort when the chain cannot take a failure event. Its own failure goes to the logger
// and no further, so callers can use it inside their catch blocks.
void EventLogService::fallback_log(const std::string& message) const {
  try {
    append_private_text(environment_.fallback_path(), "[" + utils::isoformat(utils::now_madrid()) +
                                                          "] EventLogService fallback: " + message +
                                                          "\n");
  } catch (const std::exception& error) {
    logger()->error("EventLogService fallback log failed: {}", error.what());
  }
}

json EventLogService::record_event(const std::string& event_type) {
  // The null detail is stored as an empty object by append_event.
  return record_event(event_type, json(nullptr));
}

json EventLogService::record_event(const std::string& event_type, const json& detail) {
  try {
    return append_event(event_type, detail, false);
  } catch (const std::exception& error) {
    logger()->error("record_event failed for {}: {}", event_type, error.what());
    return failed(error.what());
  }
}

json EventLogService::record_signing_failure(const std::string& context, const std::string& error) {
  try {
    // The true argument marks this as a failure event: if the append fails, append_event writes a
    // line to the fallback file instead of trying another failure event.
    return append_event(std::string(FAILURE_EVENT), {{"context", context}, {"error", error}}, true);
  } catch (const std::exception& failure) {
    logger()->error("record_signing_failure failed: {}", failure.what());
    fallback_log("record_signing_failure threw at " + context + ": " + failure.what());
    return failed(failure.what());
  }
}

json EventLogService::append_event(const std::string& event_type, const json& detail,
                                   bool allow_when_failing) {
  // Skipping counts as success, so callers outside the local mode need no special case.
  if (!local_mode_active()) return {{"ok", true}, {"skipped", "not_local_mode"}};
  json announced;
  json answer;
  {
    // The chain lock comes before the mutex, and every append must keep that order to avoid
    // deadlock. A nested append from record_failure_locked takes both again on the same thread, so
    // both must allow re-entry. The lock is taken outside the try block, so a time-out leaves this
    // method as an exception.
    const utils::ChainLock chain(storage_.db_path());
    std::lock_guard lock(lock_);
    // The flag changes only while the mutex is held, so only a nested call on the same thread can
    // find it set.
    if (writing_failure_event_ && !allow_when_failing) {
      return {{"ok", false}, {"skipped", "writing_failure_event"}};
    }
    const std::string nif = resolve_issuer_nif();
    // Without an issuer there is no chain to write to, so no failure event is attempted either.
    if (nif.empty()) return failed("no_active_issuer");
    try {
      // The head is read in the same locked section that saves the new record. Were the lock
      // released in between, two records could name the same predecessor and fork the chain.
      const StorageService::EventHead head = storage_.get_last_event_hash(nif);
      models::RegistroEvento record(models::RegistroEventoFields{
          .event_type = event_type,
          .event_detail = detail.is_object() && !detail.empty() ? detail : json::object(),
          .issuer_nif = nif,
          .hash_value = "",
          .previous_hash = head.hash_value,
          .previous_event_id = head.id ? std::to_string(*head.id) : "",
          .is_first_record = head.hash_value.empty(),
          .generation_timestamp = models::RecordTimestamp(utils::now_madrid()),
          .system_info = environment_.system_info()});
      // The fingerprint is computed from the finished record and the previous hash, so fields it
      // covers must not change after this line.
      record.hash_value = hash_.generate_event_hash(record, head.hash_value);
      EventDocument document;
      if (xml_) {
        try {
          // The document names the previous event by its type and time beside its fingerprint.
          const json previous = head.id ? storage_.get_own_event(*head.id) : json(nullptr);
          const json stamp =
              previous.is_object() ? previous.value("generation_timestamp", json("")) : json("");
          document = xml_->event_document(
              record,
              {.issuer_name = issuer_name(nif),
               .previous_event_type = previous.is_object() ? previous.value("event_type", "") : "",
               .previous_timestamp = models::read_generation_timestamp(&stamp)});
        } catch (const std::exception& error) {
          logger()->warn("generate_event_xml failed for {}: {}", event_type, error.what());
          // A document that cannot be built does not stop the append: the event is stored with
          // empty XML and treated as a failed signature.
          document = {"", true};
        }
      }
      const int64_t id = storage_.save_event(record, document.xml);
      // The event stands, but unsigned: the failure is itself a record of the chain.
      if (document.signing_failed && event_type != FAILURE_EVENT) {
        // The failure event is appended after the event it concerns and so follows it in the
        // chain. The type test above ends the recursion, since an unsigned failure event would
        // otherwise call for another one.
        record_failure_locked("event_xml:" + event_type, "event document not signed");
      }
      announced = {{"id", id},
                   {"event_type", event_type},
                   {"issuer_nif", nif},
                   {"hash_value", record.hash_value},
                   {"is_first_record", record.is_first_record}};
      answer = {{"ok", true}, {"id", id}, {"hash_value", record.hash_value}, {"issuer_nif", nif}};
    } catch (const std::exception& error) {
      logger()->error("EventLogService._append_event failed for {}: {}", event_type, error.what());
      // A failure event that cannot be stored leaves only a line in the fallback file; an ordinary
      // event that cannot be stored gets a failure event on the chain.
      if (allow_when_failing) {
        fallback_log("double-fault on " + event_type + ": " + error.what());
      } else {
        record_failure_locked("append:" + event_type, error.what());
      }
      return failed(error.what());
    }
  }
  // The locks of this call are released by now. A nested failure event is announced during the
  // outer append, hence before the event that caused it: with ids 7 and 8, the page hears of 8
  // first.
  emit_safe("events:appended", announced);
  return answer;
}

// A name that cannot be read becomes "", so the document is still built.
std::string EventLogService::issuer_name(const std::string& nif) const {
  try {
    return environment_.issuer_name ? environment_.issuer_name(nif) : "";
  } catch (const std::exception& error) {
    logger()->debug("Could not read the name of issuer {}: {}", nif, error.what());
    return "";
  }
}

// The caller must hold the mutex, which guards the flag. The flag is set for the length of the
// nested append and cleared after an exception too; left set, it would make later ordinary events
// be skipped.
void EventLogService::record_failure_locked(const std::string& context, const std::string& error) {
  if (writing_failure_event_) {
    fallback_log("reentrant failure at " + context + ": " + error);
    return;
  }
  writing_failure_event_ = true;
  try {
    append_event(std::string(FAILURE_EVENT), {{"context", context}, {"error", error}}, true);
  } catch (const std::exception&) {
    fallback_log("failure-event write threw at " + context + ": " + error);
  }
  writing_failure_event_ = false;
}

}  // namespace qv::services
