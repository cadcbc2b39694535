// The AEAT submission queue: a periodic loop and requested runs that send every pending invoice
// and annulment record of this installation in chain order, with the certificate of the party
// it is submitted for (one record per SOAP call when one waits, envelopes of up to 1,000 when
// more do), and store the agency's answer on each record. Also the rules that judge one
// submission, and the recovery of an empty chain's head from the agency.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/verifactu_config.h"
#include "services/aeat/xml_service_aeat_client.h"
#include "services/aeat/xml_service_query.h"
#include "services/signing/certificate_service.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// --- outcome rules of one submission ---

inline constexpr int LATE_SEND_SECONDS = 120;
// AEAT faults retried without counting: its own technical errors and the service not active.
inline constexpr std::array<std::string_view, 6> TRANSIENT_FAULTS = {"4108", "4110", "4111",
                                                                     "4118", "4128", "4134"};
inline constexpr std::array<int64_t, 3> TRANSIENT_HTTP = {502, 503, 504};
inline constexpr int64_t MAX_SEND_ATTEMPTS = 12;
inline constexpr std::array<std::string_view, 4> RECORD_STATES = {"Correcto", "AceptadoConErrores",
                                                                  "Incorrecto", "Rechazado"};

// A record generated more than LATE_SEND_SECONDS before `now` (default: Madrid now), or with no
// timestamp at all; a timestamp without offset is Madrid time.
bool is_late_send(const std::optional<utils::DateTime>& generated_at,
                  const std::optional<utils::DateTime>& now = std::nullopt);

// "Correcto"; "AceptadoConErrores", "Incorrecto" or "Rechazado" with ":" and the code when one
// is given; any other state unchanged; "Unknown" for an empty one.
std::string determine_aeat_status(std::string_view estado_registro,
                                  std::string_view codigo_error = "");

struct ResolvedState {
  std::string state;
  std::string code;
};
// A duplicate (3000) whose registered record is accepted (Correcta or AceptadaConErrores) or
// annulled (Anulada): it counts as this record's answer only when the agency's query shows the
// registered record is this record.
bool is_registered_duplicate(const json& parsed);

// The record's state and code; a registered duplicate answered with the registered record's
// state when `registered_is_this`, else left as the agency's rejection. An annulled registered
// record counts as this record's acceptance (Correcto) only when `annulled_is_this`: the query
// showed it is this record, or the invoice this annulment annuls.
ResolvedState resolve_duplicate(const json& parsed, bool registered_is_this = true,
                                bool annulled_is_this = false);

struct SendOutcome {
  std::string outcome;  // "accepted", "rejected", "error", "retry" or "count"
  std::string status;   // what to store; empty for "retry" and "count"
  std::string detail;
};
// Judges a submission result and its parsed answer (null counts as an empty map); the last two
// as resolve_duplicate takes them.
SendOutcome classify_send(const json& result, const json& parsed, bool registered_is_this = true,
                          bool annulled_is_this = false);

// The wait the answer's TiempoEsperaEnvio asks for, in seconds: 0 without one (absent, empty);
// any value the schema does not allow (more than four digits, a sign, not a number) is read as
// the longest it allows.
int64_t agency_wait_seconds(const json& parsed);

// The lock the queues of one store take turns at for each envelope, from the end of the agency's
// wait through marking its records in flight to storing their answers, so that a record is in
// the hands of one queue at a time: a lock file beside the database (the process-wide lock for
// a database that is no file).
std::filesystem::path aeat_send_lock_path(const std::string& db_path);

// --- chain-head recovery ---

struct YearMonth {
  int year;
  int month;
  bool operator==(const YearMonth&) const = default;
};
// The earliest month ever asked for.
inline constexpr YearMonth CHAIN_RECOVERY_FLOOR{2025, 1};

// The given month, then each earlier one down to `floor` inclusive.
std::vector<YearMonth> months_back(int year, int month, YearMonth floor = CHAIN_RECOVERY_FLOOR);

// The record's generation instant: its timestamp read as an ISO date-time with an offset.
std::optional<std::chrono::system_clock::time_point> generated_at(const QueriedRecord& record);

// The record to continue: of this system's records with a fingerprint and an instant, this
// installation's when it has any, the latest generated. Among records of that instant, the one
// no found record names as its previous; only where the links do not decide, the first met.
std::optional<QueriedRecord> pick_chain_head(const std::vector<QueriedRecord>& records,
                                             const std::string& producer_nif,
                                             const std::string& system_id,
                                             const std::string& installation);

struct ChainHead {
  std::string hash;  // upper case
  std::string number;
  std::string date;
  std::string timestamp;

  // {hash, number, date, timestamp}, the form the invoice issuing hook reads.
  json to_dict() const;
};

// The AEAT could not be asked to the end (a failed month, the time limit): issuing the record
// as the first of its chain would fork the chain the agency holds.
class ChainHeadRecoveryFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- the queue ---

// The outside world of the queue, replaceable in tests.
struct QueueEnvironment {
  AeatEndpoints endpoints = default_aeat_endpoints();
  // The connectivity probe, given its time-out in seconds.
  std::function<bool(double timeout)> is_online;
  // The computer-system identification (VERIFACTU_CONFIG).
  std::function<config::VerifactuConfig()> verifactu_config;
  // Waits before a send that the agency's TiempoEsperaEnvio holds back (also after a restart);
  // by default a wait that only the service's destruction cuts short.
  std::function<void(std::chrono::milliseconds)> wait_before_send;
  // The longest a chain-head recovery may ask the agency (it runs under the chain lock); no
  // further page is asked once it has passed.
  std::chrono::seconds chain_recovery_time_limit{60};
};

QueueEnvironment default_queue_environment();

class BackgroundService {
 public:
  static constexpr int DEFAULT_RETRY_INTERVAL = 300;
  static constexpr std::chrono::seconds STOP_WAIT{5};
  // The longest wait between sends the agency's TiempoEsperaEnvio can ask for: four digits.
  static constexpr int64_t MAX_SEND_WAIT_SECONDS = 9'999;

  using StatusCallback = std::function<void(const std::string& status, const json& details)>;
  using AcceptedCallback =
      std::function<void(int64_t invoice_id, const std::string& label, const std::string& state)>;

  // Starts no thread and reads no settings.
  BackgroundService(StorageService& storage_service, std::string cert_path = "",
                    std::string cert_password = "", bool use_production = false,
                    int retry_interval = DEFAULT_RETRY_INTERVAL,
                    StatusCallback on_status_change = {}, AcceptedCallback on_invoice_accepted = {},
                    QueueEnvironment environment = default_queue_environment());
  // Joins every thread of the service; a run in progress finishes first.
  ~BackgroundService();
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;

  // The periodic loop: false when already started or when no certificate is configured.
  bool start();
  // Ends the loop, waiting at most STOP_WAIT for a run in progress.
  void stop();
  // A run soon, after the certificate and connectivity checks; false (reason logged, and in
  // last_error for no connectivity) when it was not requested.
  bool trigger_now();
  // A run soon, without blocking; requests made while one waits merge into it.
  void request_run();
  // {is_running, pending_count, last_run_time, next_run_time, time_until_next, success_count,
  // error_count, last_error, chain_attention}; chain_attention lists the records the agency
  // holds another record for under the same number. A store failure reaches the caller.
  json get_status() const;

  // --- certificates ---
  bool has_any_certificate() const;
  // "", "missing", "mismatch", "password" (the certificate does not open with its password) or
  // "producer" (the producer identity is still the built-in placeholder).
  std::string certificate_block_reason(const std::string& issuer_nif) const;
  void update_certificate(const std::string& path, const std::string& password);
  void invalidate_cert_cache();
  // Both the global certificate path and its password are set.
  bool has_global_credentials() const;

  // The last record the AEAT holds of this computer system for the issuer, to anchor an empty
  // live chain on; none outside the sending environments, without a usable certificate, or
  // when the agency holds none. Throws ChainHeadRecoveryFailed when the agency could not be
  // asked to the end (the failure is logged as a warning).
  std::optional<ChainHead> recover_chain_head(const std::string& issuer_nif,
                                              const std::string& issuer_name,
                                              const std::string& environment) const;

  // --- status fields ---
  bool is_running() const { return is_running_; }
  bool use_production() const { return use_production_; }
  int64_t success_count() const { return success_count_; }
  int64_t error_count() const { return error_count_; }
  std::optional<std::string> last_error() const;

  // One run under the run lock, as the loop and the requested runs make it; answers the run's
  // result. Exceptions escaping the run reach the caller.
  bool process_pending_invoices();

 private:
  struct CertLookup {
    std::optional<CertificateInfo> info;
    bool wrong_password = false;
  };
  // A pending record checked and ready to go into an envelope.
  struct Outgoing;
  // What the agency holds under a duplicate record's number, against the local fingerprint.
  struct RegisteredCheck {
    bool same = false;
    bool known = false;  // false: the agency could not be asked
    std::string registered_hash;
    std::string state;  // the registered record's state there, and its error code
    std::string code;
    std::string detail;
  };

  // The run and the service always report an empty details map.
  void notify_status_change(const std::string& status) const;
  void set_last_error(std::optional<std::string> text);
  void run_loop(std::stop_token stop);
  void spawn_requested_run();
  void requested_run_worker();
  bool process_pending_run();
  std::optional<Outgoing> prepare_record(const json& row, int64_t issuers);
  // Puts back in the queue the records the billing rule waits on whose send ended without the
  // agency's answer (awaited_unanswered); answers their ids. A resend the rule refuses is
  // logged and the record left as it is.
  std::vector<int64_t> send_awaited_again(const std::string& environment);
  // One record's result added to the run's counts.
  void count_result(bool ok, bool& all_success);
  // Asks the agency's query about each record sent before without an answer (in flight, or put
  // back by send_awaited_again) and stores the agency's state of those it holds, which leave
  // `queue`; the others are sent as usual.
  void settle_registered(std::vector<Outgoing>& queue, const std::vector<int64_t>& resent,
                         bool& all_success);
  // Sends the records at the front of `queue` that can share one envelope and removes them, in
  // the store's send turn (aeat_send_lock_path), taken once the agency's wait is over and held
  // to storing the answers;
  // adds each record's result to the run's counts.
  void send_next_envelope(std::vector<Outgoing>& queue, const std::string& environment,
                          bool& all_success);
  // What one record's answer settles: the answer the store keeps, if any, and what the run
  // reports of it.
  struct Judged;
  // One record's answer judged, the agency asked again about a registered duplicate; `response`
  // is what of the answer the record keeps.
  // Marks the batch in flight before it is sent and drops the records deleted or answered since
  // they were read; false when none is left to send (a store failure counts for each record).
  bool keep_in_flight(std::vector<Outgoing>& batch, const std::function<void(bool)>& tally);
  Judged judge_answer(const Outgoing& record, const json& result, const json& parsed,
                      const std::string& response, const AEATService& client);
  // The answers of one envelope stored in one transaction, then each record's result reported
  // and handed to `tally`.
  void settle_answers(const std::vector<Outgoing>& batch, const std::vector<Judged>& judged,
                      const std::function<void(bool)>& tally);
  bool report_answer(const Outgoing& record, const Judged& judged);
  RegisteredCheck check_registered(const Outgoing& record, const AEATService& client) const;
  // Waits out the agency's TiempoEsperaEnvio of the previous answer in the environment, kept
  // in the store; false when the service is being destroyed meanwhile.
  bool honour_send_interval(const std::string& environment);
  void note_send_interval(const json& parsed, const std::string& environment);

  config::CertificatePair resolve_cert(const std::string& issuer_nif = "") const;
  CertLookup get_cert_info(const std::string& issuer_nif = "") const;
  bool producer_configured() const;

  StorageService& storage_service_;
  QueueEnvironment environment_;
  const int retry_interval_;
  const StatusCallback on_status_change_;
  const AcceptedCallback on_invoice_accepted_;

  mutable std::mutex fields_mutex_;  // guards cert_path_, cert_password_, last_error_, times
  std::string cert_path_;
  std::string cert_password_;
  std::optional<std::string> last_error_;
  std::optional<std::chrono::system_clock::time_point> last_run_time_;
  std::optional<std::chrono::system_clock::time_point> next_run_time_;

  std::atomic<bool> use_production_;
  std::atomic<bool> is_running_{false};
  std::atomic<int64_t> success_count_{0};
  std::atomic<int64_t> error_count_{0};

  mutable std::mutex cache_mutex_;  // guards cert_info_cache_
  mutable std::map<std::string, CertificateInfo> cert_info_cache_;

  std::mutex run_mutex_;  // held for a whole run

  std::atomic<bool> shutting_down_{false};
  std::mutex shutdown_mutex_;  // pairs with shutdown_cv_ for the wait between sends
  std::condition_variable shutdown_cv_;

  std::mutex request_mutex_;  // guards run_requested_ and worker_
  std::condition_variable request_cv_;
  bool run_requested_ = false;
  std::jthread worker_;

  std::mutex loop_mutex_;  // guards loop_, loop_done_
  std::condition_variable_any loop_cv_;
  std::jthread loop_;
  std::shared_ptr<std::atomic<bool>> loop_done_;
  std::vector<std::jthread> retired_loops_;
};

}  // namespace qv::services
