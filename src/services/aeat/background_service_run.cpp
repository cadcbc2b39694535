// One run of the submission queue: the mode and connectivity checks, then every pending record
// of the mode's environment in chain order, each rebuilt, sent (alone or in an envelope with
// the records after it), judged and stored.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "models/verifactu_record.h"
#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_answers.h"
#include "services/store/aeat_in_flight.h"
#include "services/store/aeat_send_waits.h"
#include "services/store/awaited_records.h"
#include "services/store/record_answers.h"
#include "services/store/rectified_reference.h"
#include "services/store/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/chain_lock.h"
#include "utils/clock.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.background_service"); }

// The agency's waits are kept to the millisecond: cut to the second, a send could leave up to
// a second before the agency allows it.
int64_t epoch_milliseconds_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(utils::now_utc().time_since_epoch())
      .count();
}

// A missing key, a null and a value of another type all come back as "", so callers need one
// empty() test instead of three. A transport failure, whose "response" is null, reads as an empty
// answer this way.
std::string text_of(const json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : "";
}

bool non_empty_object(const json& value) { return value.is_object() && !value.empty(); }

// Fills the system block that goes into each record. The indicator for several taxpayers follows
// the number of issuers in the store: 1 gives false, 2 or more give true, whereas multi_ot is
// fixed.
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

// Every queue on the same database must work out the same path here, since send_next_envelope
// relies on this lock to keep two of them from sending at once.
std::filesystem::path aeat_send_lock_path(const std::string& db_path) {
  if (!utils::chain_lock_file(db_path)) return db_path;  // not a file: the process-wide lock
  return utils::lock_file(db_path, ".aeat-send");
}

// A pending row that passed the checks of prepare_record, with all that sending needs, so that no
// later step reads the row again. party_nif is the taxpayer whose certificate opens the
// connection: the issuer, or the recipient when the recipient emits the invoice. The label is
// series plus number, used for messages.
struct BackgroundService::Outgoing {
  int64_t id;
  std::string label;
  std::string party_nif;
  config::CertificatePair cert;
  models::VerifactuRecord record;
};

// The verdict on one record, kept apart from storing it: judge_answer fills it, settle_answers
// writes the answer and report_answer turns it into a success or an error. Without an answer the
// store is not updated and the record stays pending.
struct BackgroundService::Judged {
  std::optional<StorageService::AeatAnswer> answer;  // what the store keeps
  std::string outcome;  // classify_send's; empty when judging failed (already reported)
  std::string status;
  std::string detail;
  int64_t attempts = 0;  // of a "count" outcome
};

// Returns true when there was nothing to send or when every record ended accepted, and false as
// soon as one did not. Exceptions do not leave the run: they become the last error and the status
// "error", and records not yet reached wait for the next run.
bool BackgroundService::process_pending_run() {
  {
    // The braces release the mutex at once; held for the whole run, it would block readers of
    // these fields through the agency's waits and the network calls.
    std::lock_guard lock(fields_mutex_);
    last_run_time_ = utils::now_utc();
  }
  notify_status_change("processing");
  try {
    // A setting stored as something other than a string is turned into text, so the comparisons
    // below still work on it.
    const json mode_value = config::SecureConfig().get("verifactu_mode", "local_compliance");
    const std::string mode =
        mode_value.is_string() ? mode_value.get<std::string>() : utils::to_str(mode_value);
    if (mode == "local_compliance") {
      logger()->info("Queue idle (local compliance mode)");
      notify_status_change("idle");
      return true;
    }
    // Only the exact text "production" selects the production endpoints; any other mode that
    // reaches this line talks to the testing ones.
    use_production_ = mode == "production";
    if (!environment_.is_online(3.0)) {
      logger()->warn("Skipping processing: no internet connection");
      set_last_error("No internet connection");
      notify_status_change("offline");
      return false;
    }
    // This goes before the pending list is read, so that records put back in the queue can be part
    // of this same run. Their ids are kept because settle_registered must ask the agency about
    // them before they are sent a second time.
    const std::vector<int64_t> resent = send_awaited_again(mode);
    std::vector<json> pending = storage_service_.get_pending_invoices(mode);
    if (pending.empty()) {
      logger()->info("No pending invoices to process");
      notify_status_change("idle");
      return true;
    }
    // SEED rows are not sent. The list is tested for emptiness again afterwards, so a queue
    // holding nothing but a SEED row ends as idle and true, even with no producer configured.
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
      // Every held record counts as an error of this run, although none of them was touched in the
      // store.
      error_count_ += static_cast<int64_t>(pending.size());
      set_last_error(reason);
      notify_status_change("partial");
      return false;
    }
    logger()->info("Processing {} pending invoices", pending.size());

    int64_t issuers = 1;
    // The count feeds one indicator of the system block, so failing to read it does not stop the
    // run: one issuer is assumed.
    try {
      issuers = storage_service_.get_issuer_count();
    } catch (const std::exception&) {
      issuers = 1;
    }
    bool all_success = true;
    std::vector<Outgoing> outgoing;
    // A record that cannot be prepared is counted and skipped, and those after it still go out.
    // The order of the rows is kept, which the envelopes depend on.
    for (const json& row : pending) {
      if (std::optional<Outgoing> ready = prepare_record(row, issuers)) {
        outgoing.push_back(std::move(*ready));
      } else {
        ++error_count_;
        all_success = false;
      }
    }
    // Records the agency already holds leave the list here, before any envelope is built, so they
    // are not sent twice.
    settle_registered(outgoing, resent, all_success);
    while (!outgoing.empty()) send_next_envelope(outgoing, mode, all_success);
    if (all_success) {
      // The last error is cleared only after a run without failures; otherwise the message set by
      // the latest failing record stays visible.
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

// all_success can only fall to false here, so one failure marks the run whatever the order of
// results.
void BackgroundService::count_result(bool ok, bool& all_success) {
  if (ok) {
    ++success_count_;
  } else {
    ++error_count_;
    all_success = false;
  }
}

// Puts back in the queue the records that still lack the agency's final answer and returns the ids
// that were really requeued. Trouble here does not stop the run: an unreadable list gives an empty
// result, and a record that fails is logged while the loop goes on.
std::vector<int64_t> BackgroundService::send_awaited_again(const std::string& environment) {
  std::vector<int64_t> resent;
  std::vector<int64_t> awaited;
  try {
    awaited = storage_service_.with_connection(
        [&](utils::sqlite::Connection& conn) { return awaited_unanswered(conn, environment); });
  } catch (const std::exception& error) {
    logger()->error("Records awaiting the agency's answer not read: {}", error.what());
    return resent;
  }
  for (const int64_t id : awaited) {
    try {
      if (storage_service_.requeue_for_aeat(id)) resent.push_back(id);
    } catch (const std::exception& error) {
      logger()->warn("Record {} awaiting the agency's answer not sent again: {}", id,
                     error.what());
    }
  }
  if (!resent.empty()) logger()->info("{} record(s) awaiting the agency sent again", resent.size());
  return resent;
}

// Handles records whose earlier sending may have reached the agency without its answer being
// stored. Each is looked up there first; one found registered with the same fingerprint is stored
// as if that answer had just arrived and is dropped from the queue. Whatever remains unclear stays
// in the queue and is sent as usual.
void BackgroundService::settle_registered(std::vector<Outgoing>& queue,
                                          const std::vector<int64_t>& resent, bool& all_success) {
  const auto tally = [&](bool ok) { count_result(ok, all_success); };
  const AEATService client(use_production_, false, environment_.endpoints);
  std::erase_if(queue, [&](const Outgoing& record) {
    try {
      // Two signs of an earlier sending: the record was requeued in this run, or it still carries
      // the mark keep_in_flight set before a send. Other records skip the query, which costs a
      // network call each.
      const bool asked_before =
          std::find(resent.begin(), resent.end(), record.id) != resent.end() ||
          storage_service_.with_connection(
              [&](utils::sqlite::Connection& conn) { return is_in_flight(conn, record.id); });
      if (!asked_before) return false;
      const RegisteredCheck check = check_registered(record, client);
      // A lookup that failed, found nothing or found another fingerprint settles nothing here: the
      // record is sent and judge_answer deals with the reply.
      if (!check.known || !check.same) return false;
      // The registered record as the agency's duplicate answer names it: an annulment is
      // registered once the invoice stands annulled there.
      const json registered = {{"estado_registro", "Incorrecto"},
                               {"codigo_error", "3000"},
                               {"estado_duplicado", check.state},
                               {"codigo_error_duplicado", check.code}};
      // check_registered also matches an annulment against the fingerprint of the invoice it
      // annuls, so a match alone does not prove that the annulment arrived. Hence an annulment
      // passes false for the first flag and true for the second, while an invoice passes true for
      // both.
      const bool annulment = record.record.invoice.invoice_type == models::ANNULMENT_TYPE;
      const SendOutcome outcome = classify_send(json::object(), registered, !annulment, true);
      if (outcome.outcome != "accepted") return false;
      const std::string note = "Registered at the AEAT as " + check.state +
                               ", as its record query shows (fingerprint " +
                               check.registered_hash + ")";
      Judged judged{StorageService::AeatAnswer{record.id, outcome.status, std::nullopt, note},
                    outcome.outcome, outcome.status, note};
      logger()->info("Invoice {}: {}", record.label, note);
      // Going through settle_answers gives this record the same storing, counting and callback as
      // one just sent. It leaves the queue even if storing fails, having then been counted as an
      // error.
      settle_answers({record}, {judged}, tally);
      return true;
    } catch (const std::exception& error) {
      logger()->error("Invoice {}: the agency's query not read: {}", record.label, error.what());
      return false;
    }
  });
}

// Builds the record to send from the stored row, or returns nothing when it must wait. Each
// refusal leaves the record pending in the store and the caller counts it as an error, so once the
// cause is gone a later run picks it up.
std::optional<BackgroundService::Outgoing> BackgroundService::prepare_record(const json& row,
                                                                             int64_t issuers) {
  const std::string label = text_of(row, "invoice_series") + text_of(row, "invoice_number");
  try {
    const int64_t invoice_id = row.at("db_id").get<int64_t>();
    const json full = storage_service_.get_invoice_with_status(invoice_id);
    if (!full.is_object()) {
      logger()->error("Invoice {} not found in database", label);
      return std::nullopt;
    }
    const std::string previous_hash = text_of(full, "previous_hash");
    const std::string previous_number = text_of(full, "previous_invoice_number");
    const std::string previous_date = text_of(full, "previous_invoice_date");
    // The previous record is named by number, date and fingerprint together. A fingerprint without
    // the other two cannot be expressed and is held back; no fingerprint at all is let through, as
    // for the first record of a chain.
    if (!previous_hash.empty() && (previous_number.empty() || previous_date.empty())) {
      logger()->error("Invoice {}: previous record unknown, not sent", label);
      set_last_error("Invoice " + label + ": previous record unknown");
      return std::nullopt;
    }
    models::Invoice invoice = models::Invoice::from_dict(full);
    // The reference as the store keys it: another program may have written its text otherwise.
    spell_rectified_as_stored(storage_service_, invoice);

    std::string party_nif;
    std::string party_name;
    // The certificate must belong to whoever emits the invoice. With "destinatario" that is the
    // recipient, otherwise the issuer. The NIF column of the store comes first, and the one inside
    // the invoice is used when that column is blank.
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
      return std::nullopt;
    }
    const CertLookup lookup = get_cert_info(party_nif);
    if (lookup.wrong_password) {
      // The submission could only fail on it, at every run, for ever.
      logger()->warn("Certificate for {} does not open with its password — invoice {} stays queued",
                     party_nif, label);
      set_last_error("Incorrect certificate password for " + party_nif);
      return std::nullopt;
    }
    // The holder is compared with the emitting party when the certificate's details could be read
    // and the NIF is known. A mismatch holds the record here, before anything goes to the agency.
    if (lookup.info && !party_nif.empty()) {
      const IssuerMatch match = lookup.info->matches_issuer(party_nif, party_name);
      if (!match.ok) {
        logger()->warn("Blocking AEAT submission for invoice {}: {}", label, match.reason);
        set_last_error("Certificate mismatch: " + match.reason);
        return std::nullopt;
      }
    }
    // Copied out first because the invoice is moved into the record below, and the initialisers
    // run in order: reading the timestamp from the invoice after that would read a moved-from
    // object.
    const std::optional<models::RecordTimestamp> generated = invoice.generation_timestamp;
    models::VerifactuRecord record(
        {.invoice = std::move(invoice),
         .hash_value = text_of(full, "hash_value"),
         .previous_hash = previous_hash,
         .previous_invoice_number = previous_number,
         .previous_invoice_date = previous_date,
         .generation_timestamp = generated,
         .system_info = system_info_for(environment_.verifactu_config(), issuers)});
    return Outgoing{invoice_id, label, party_nif, cert, std::move(record)};
  } catch (const std::exception& error) {
    logger()->error("Error processing invoice {}: {}", label, error.what());
    set_last_error(error.what());
    return std::nullopt;
  }
}

namespace {

// Judged on the stored record's own timestamp: one without any is late.
bool is_late(const models::VerifactuRecord& record) {
  const auto& generated = record.invoice.generation_timestamp;
  return is_late_send(generated ? generated->date_time() : std::optional<utils::DateTime>{});
}

}  // namespace

// Sends the front of the queue as one envelope: wait for the turn, choose the records, mark them,
// send, judge and store. Every normal return has taken at least one record off the queue, which is
// what ends the caller's loop. An exception while the turn is being awaited reaches
// process_pending_run and ends the run.
void BackgroundService::send_next_envelope(std::vector<Outgoing>& queue,
                                           const std::string& environment, bool& all_success) {
  // Used before anything was sent: the first records leave this run's list and count as errors,
  // while the store still has them pending.
  const auto fail_all = [&](std::size_t count) {
    error_count_ += static_cast<int64_t>(count);
    all_success = false;
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  };
  // Another queue on the store may be sending: the queues take turns for each envelope, from the
  // end of the agency's wait to storing its answers. An answer another queue stored meanwhile
  // may ask for a wait of its own, which is waited out before the turn is taken again.
  std::optional<utils::ChainLock> turn;
  while (!turn) {
    // The value is remembered so it can be compared once the lock is held. If it was 5000 before
    // the wait and another queue has since stored 65000, the two differ, the turn is given back
    // and the new wait is observed. If they are equal, the wait already served still holds.
    const std::optional<int64_t> waited_for = load_aeat_next_send(storage_service_, environment);
    // Lateness is judged after the wait the agency asked for.
    if (!honour_send_interval(environment)) {
      logger()->info("{} records not sent, the queue is shutting down", queue.size());
      return fail_all(queue.size());
    }
    try {
      // The lock lives in this function's scope, so it is held through sending and storing and
      // released on every way out.
      turn.emplace(aeat_send_lock_path(storage_service_.db_path()));
    } catch (const std::exception& error) {
      logger()->error("{} records not sent, the store's sends stayed held: {}", queue.size(),
                      error.what());
      set_last_error(error.what());
      return fail_all(queue.size());
    }
    if (load_aeat_next_send(storage_service_, environment) != waited_for) turn.reset();
  }
  // In chain order: the records at the front that one header, one certificate and one
  // declaration of lateness serve, up to the envelope's limit.
  const Outgoing& head = queue.front();
  // Computed once for the front record, because one declaration of lateness covers the whole
  // envelope.
  const bool late = is_late(head.record);
  const auto shares_envelope = [&](const Outgoing& other) {
    return other.party_nif == head.party_nif && other.cert.path == head.cert.path &&
           other.record.invoice.issuer.nif == head.record.invoice.issuer.nif &&
           other.record.invoice.issuer.name == head.record.invoice.issuer.name &&
           is_late(other.record) == late;
  };
  // Counting stops at the first record that does not fit, so records are never taken out of order.
  // With parties A, A, B, A the envelope holds the first two; B goes next and the last A after it.
  std::size_t count = 1;
  while (count < queue.size() && count < XMLService::MAX_BATCH_RECORDS &&
         shares_envelope(queue[count])) {
    ++count;
  }
  // The records are copied before the erase, which invalidates the reference to the head; from
  // here on only the batch may be used.
  std::vector<Outgoing> batch(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  const auto tally = [&](bool ok) { count_result(ok, all_success); };
  // Marked before the request leaves: if the program stops between sending and storing, the next
  // run finds the mark and settle_registered asks the agency before sending again.
  if (!keep_in_flight(batch, tally)) return;
  try {
    std::string envelope;
    // The batch is measured again rather than trusting the earlier count, since keep_in_flight may
    // have removed records and left a single one.
    if (batch.size() == 1) {
      envelope = XMLService().generate_invoice_xml(batch.front().record, true, false, std::nullopt,
                                                   false, late);
    } else {
      std::vector<models::VerifactuRecord> records;
      records.reserve(batch.size());
      for (const Outgoing& record : batch) records.push_back(record.record);
      envelope = XMLService().generate_batch_invoice_xml(records, late);
    }
    if (late)
      logger()->info("{} record(s) from {}: late send, Incidencia=S", batch.size(),
                     batch.front().label);

    // The certificate of the first record serves them all, as shares_envelope let in only records
    // with the same party and certificate path.
    const AEATService client(use_production_, false, environment_.endpoints);
    const Outgoing& first = batch.front();
    const json result = client.submit_invoice(envelope, first.cert.path, first.cert.password);
    const std::string response = text_of(result, "response");

    if (batch.size() == 1) {
      json parsed = json::object();
      // submit_invoice already parsed any body it received, so the text is parsed here only if
      // that result is missing or empty.
      if (non_empty_object(result.value("parsed", json()))) {
        parsed = result["parsed"];
      } else if (!response.empty()) {
        parsed = parse_response(response);
      }
      // The wait is stored while the turn is still held, so the next queue to take the lock sees
      // it. Doing it before judging also keeps it when judging fails.
      note_send_interval(parsed, environment);
      settle_answers(batch, {judge_answer(first, result, parsed, response, client)}, tally);
      return;
    }
    const std::vector<json> lines =
        response.empty() ? std::vector<json>{} : parse_response_lines(response);
    // The wait concerns the envelope as a whole, so it is read from one line and not once per
    // record.
    if (!lines.empty()) note_send_interval(lines.front(), environment);
    // An invoice and its annulment carry one number: their lines are taken in order.
    std::map<std::string, std::deque<const json*>> by_number;
    // The map holds pointers into this vector, which therefore must stay alive and unchanged until
    // the last record is judged. A line without a text number is left out and matches no record.
    for (const json& line : lines) {
      const json number = line.value("invoice_number", json(nullptr));
      if (number.is_string()) by_number[number.get<std::string>()].push_back(&line);
    }
    // A fault or an unreadable answer is every record's answer; a record without a line of
    // its own has no usable answer.
    const json no_line = json::object();
    const json* whole = &no_line;
    if (!lines.empty() && (lines.front().contains("fault") || lines.front().contains("error"))) {
      whole = &lines.front();
    }
    // Each record keeps its own line of the answer; the whole answer is kept only where it
    // is every record's (a fault, an unreadable answer) or the record has no line of its own.
    std::vector<Judged> judged;
    judged.reserve(batch.size());
    for (const Outgoing& record : batch) {
      // Each record consumes the first line left under its number. If an invoice F1 and its
      // annulment F1 travel together, the first F1 line goes to the invoice and the second to the
      // annulment, both in sending order. A number nobody answered yields an empty list, and the
      // fallback applies.
      std::deque<const json*>& own = by_number[record.record.invoice.full_invoice_number()];
      const json* parsed = whole;
      std::string kept = response;
      if (!own.empty()) {
        parsed = own.front();
        own.pop_front();
        kept = text_of(*parsed, "answer_line");
      }
      judged.push_back(judge_answer(record, result, *parsed, kept, client));
    }
    settle_answers(batch, judged, tally);
  } catch (const std::exception& error) {
    logger()->error("Error submitting {} record(s) from {}: {}", batch.size(), batch.front().label,
                    error.what());
    set_last_error(error.what());
    // The whole batch counts as failed, because one request carried it. The marks set before
    // sending are not removed here, so the next run asks the agency about these records first.
    for (std::size_t i = 0; i < batch.size(); ++i) tally(false);
  }
}

// Marks the records as being sent and drops those the store refused to mark. Returns false when
// there is nothing left to send. Dropped records are tallied neither as success nor as error; a
// failure to mark counts every record as an error and prevents the sending.
bool BackgroundService::keep_in_flight(std::vector<Outgoing>& batch,
                                       const std::function<void(bool)>& tally) {
  std::vector<int64_t> ids;
  ids.reserve(batch.size());
  for (const Outgoing& record : batch) ids.push_back(record.id);
  std::vector<int64_t> marked;
  try {
    marked = storage_service_.mark_in_flight(ids);
  } catch (const std::exception& error) {
    logger()->error("Error submitting {} record(s) from {}: {}", batch.size(), batch.front().label,
                    error.what());
    set_last_error(error.what());
    for (std::size_t i = 0; i < batch.size(); ++i) tally(false);
    return false;
  }
  if (marked.size() == batch.size()) return true;
  std::erase_if(batch, [&](const Outgoing& record) {
    if (std::find(marked.begin(), marked.end(), record.id) != marked.end()) return false;
    logger()->info("Invoice {} not sent: deleted or answered since the queue read it",
                   record.label);
    return true;
  });
  return !batch.empty();
}

// Turns the agency's reply into a verdict without storing the status; the one thing it writes is
// the attempt counter. An empty outcome means no verdict was reached and the reason has already
// been logged.
BackgroundService::Judged BackgroundService::judge_answer(const Outgoing& record,
                                                          const json& result, const json& parsed,
                                                          const std::string& response,
                                                          const AEATService& client) {
  const std::string& label = record.label;
  const int64_t invoice_id = record.id;
  Judged judged;
  try {
    // These defaults serve replies that are not duplicates; for a duplicate both flags are
    // replaced by what the agency's own query shows.
    bool registered_is_this = true;
    bool annulled_is_this = false;
    if (is_registered_duplicate(parsed)) {
      const RegisteredCheck check = check_registered(record, client);
      // Without confirmation nobody can tell whose record the agency holds, so no answer is stored
      // and the record stays pending for another run.
      if (!check.known) {
        logger()->error("Invoice {}: {}", label, check.detail);
        set_last_error("Invoice " + label + ": " + check.detail);
        return judged;
      }
      registered_is_this = check.same;
      annulled_is_this = check.same;
      // Another fingerprint under the same number is reported loudly but still classified below,
      // with both flags false, so the record receives a status.
      if (!check.same) {
        const std::string message = "Invoice " + label +
                                    ": the AEAT holds another record under this number (registered "
                                    "fingerprint " +
                                    check.registered_hash + ", local fingerprint " +
                                    record.record.hash_value + "); the chain needs attention";
        logger()->error("{}", message);
        set_last_error(message);
      }
    }
    const SendOutcome outcome = classify_send(result, parsed, registered_is_this, annulled_is_this);
    judged.outcome = outcome.outcome;
    judged.status = outcome.status;
    judged.detail = outcome.detail;
    // A "retry" leaves no trace in the store and may repeat without end. A "count" adds one
    // attempt: below the limit the record stays queued, and on reaching it the status "Error" is
    // stored, with the reply or, if that is empty, the reason.
    if (outcome.outcome == "retry" || outcome.outcome == "count") {
      if (outcome.outcome == "count") {
        judged.attempts = storage_service_.count_aeat_attempt(invoice_id);
        if (judged.attempts >= MAX_SEND_ATTEMPTS) {
          judged.answer = StorageService::AeatAnswer{invoice_id, "Error", std::nullopt,
                                                     response.empty() ? outcome.detail : response};
        }
      }
      return judged;
    }
    const std::string csv = outcome.outcome == "accepted" ? text_of(parsed, "csv") : "";
    judged.answer = StorageService::AeatAnswer{invoice_id, outcome.status, csv, response};
  } catch (const std::exception& error) {
    logger()->error("Error submitting invoice {}: {}", label, error.what());
    set_last_error(error.what());
    // A verdict half filled before the exception must not be stored or reported, so it is replaced
    // with an empty one.
    judged = Judged{};
  }
  return judged;
}

// Stores the answers of a batch in one call and then counts every record. judged[i] must belong to
// batch[i], so both lists need the same length and order.
void BackgroundService::settle_answers(const std::vector<Outgoing>& batch,
                                       const std::vector<Judged>& judged,
                                       const std::function<void(bool)>& tally) {
  std::vector<StorageService::AeatAnswer> answers;
  for (const Judged& one : judged) {
    if (one.answer) answers.push_back(*one.answer);
  }
  bool stored = true;
  try {
    storage_service_.update_aeat_statuses(answers);
  } catch (const std::exception& error) {
    stored = false;
    set_last_error(error.what());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (judged[i].answer) {
        logger()->error("Error submitting invoice {}: {}", batch[i].label, error.what());
      }
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // If storing failed, a record with an answer counts as an error and report_answer is not
    // called, so the acceptance callback does not fire for something the store did not keep.
    // Records that had no answer to store are reported as usual.
    tally((stored || !judged[i].answer) && report_answer(batch[i], judged[i]));
  }
}

// True for an accepted record and nothing else; this value becomes the success or error count. An
// answer attached to a "count" outcome means the attempts ran out.
bool BackgroundService::report_answer(const Outgoing& record, const Judged& judged) {
  const std::string& label = record.label;
  if (judged.outcome.empty()) return false;
  if (judged.outcome == "retry" || judged.outcome == "count") {
    if (judged.answer) {
      logger()->error("Invoice {}: no valid AEAT answer after {} attempts, left the queue", label,
                      judged.attempts);
    }
    logger()->error("AEAT submission failed for {}: {}", label, judged.detail);
    set_last_error(judged.detail);
    return false;
  }
  logger()->info("Invoice {}: {}", label, judged.status);
  if (judged.outcome == "error") set_last_error(judged.status + ": " + judged.detail);
  if (judged.outcome != "accepted") return false;
  // The callback gets the status up to the first colon, so "A: b" arrives as "A", and one without
  // a colon arrives whole. If it throws, the record is still accepted, as its answer is already
  // stored.
  if (on_invoice_accepted_) {
    try {
      on_invoice_accepted_(record.id, label, judged.status.substr(0, judged.status.find(':')));
    } catch (const std::exception& error) {
      logger()->error("Error in on_invoice_accepted callback: {}", error.what());
    }
  }
  return true;
}

// Asks the agency which record it holds under this number. known says whether the question was
// answered, same whether it is our record, and detail carries the reason when known is false.
// Callers must test known first, as same is also false after a failed query.
BackgroundService::RegisteredCheck BackgroundService::check_registered(
    const Outgoing& record, const AEATService& client) const {
  const models::Invoice& invoice = record.record.invoice;
  const std::string number = invoice.full_invoice_number();
  const std::string date = HashService::format_date(invoice.issue_date);
  RegisteredCheck check;
  // The query shows what the agency holds under the number: for an annulment, the record of the
  // invoice it annuls.
  std::vector<std::string> own = {utils::ascii_upper(record.record.hash_value)};
  // An annulment is also compared with the fingerprint of the invoice it annuls. If that cannot be
  // read, the check ends as unknown rather than wrongly reporting a foreign record.
  if (invoice.invoice_type == models::ANNULMENT_TYPE) {
    try {
      if (const std::optional<std::string> annulled =
              storage_service_.with_connection([&](utils::sqlite::Connection& conn) {
                return annulled_record_hash(conn, record.id);
              })) {
        own.push_back(utils::ascii_upper(*annulled));
      }
    } catch (const std::exception& error) {
      check.detail = std::string("registered duplicate not confirmed: ") + error.what();
      return check;
    }
  }
  std::vector<QueriedRecord> found;
  try {
    found = client.query_records(invoice.issuer.nif, invoice.issuer.name, invoice.issue_date.year,
                                 invoice.issue_date.month, record.cert.path, record.cert.password,
                                 {}, number);
  } catch (const std::exception& error) {
    check.detail = std::string("registered duplicate not confirmed: ") + error.what();
    return check;
  }
  for (const QueriedRecord& registered : found) {
    // The query covers a whole month, so number and date are both compared exactly, and the first
    // entry that matches decides. Fingerprints are compared in upper case on both sides, so letter
    // case cannot make them differ.
    if (registered.number != number || registered.date != date) continue;
    check.known = true;
    check.registered_hash = utils::ascii_upper(registered.huella);
    check.state = registered.state;
    check.code = registered.error_code;
    // Without a fingerprint the series, number, date and issuer (the query's) decide.
    check.same = registered.huella.empty() ||
                 std::find(own.begin(), own.end(), check.registered_hash) != own.end();
    return check;
  }
  check.detail = "registered duplicate not confirmed: the AEAT's query does not show " + number;
  return check;
}

// Waits until the stored time for this environment has come. The result says whether sending may
// go on: false means the service is shutting down, also when there was nothing to wait for.
bool BackgroundService::honour_send_interval(const std::string& environment) {
  const std::optional<int64_t> stored = load_aeat_next_send(storage_service_, environment);
  if (!stored) return !shutting_down_;
  const int64_t now = epoch_milliseconds_now();
  if (now >= *stored) return !shutting_down_;
  // A stored time further off than the agency can ask for (the clock was set back) waits the
  // longest the agency can ask for.
  const std::chrono::milliseconds wait(std::min(*stored - now, MAX_SEND_WAIT_SECONDS * 1000));
  // When a wait function is supplied it replaces the sleep below, and shutdown is checked once it
  // returns.
  if (environment_.wait_before_send) {
    environment_.wait_before_send(wait);
    return !shutting_down_;
  }
  std::unique_lock lock(shutdown_mutex_);
  // Shutdown ends the wait early; the predicate also keeps a spurious wake-up from letting a send
  // out too soon.
  shutdown_cv_.wait_for(lock, wait, [&] { return shutting_down_.load(); });
  return !shutting_down_;
}

// Turns the wait in a reply into a point in time for the next send. Zero or less leaves the stored
// time as it was. The wait runs from the moment the reply is handled: 60 seconds noted at 1000000
// ms gives 1060000 ms.
void BackgroundService::note_send_interval(const json& parsed, const std::string& environment) {
  const int64_t seconds = agency_wait_seconds(parsed);
  if (seconds <= 0) return;
  if (seconds == MAX_SEND_WAIT_SECONDS) {
    logger()->warn("TiempoEsperaEnvio {} taken as {} seconds",
                   parsed.value("tiempo_espera_envio", json(nullptr)).dump(), seconds);
  }
  save_aeat_next_send(storage_service_, environment, epoch_milliseconds_now() + seconds * 1000);
}

}  // namespace qv::services
