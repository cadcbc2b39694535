// Replication with a hub: the protocol client (HubClient) and the background synchroniser of
// one local store (HubSyncService): registration, pushing the outbox, pulling and applying the
// other installations' records, the loop with its back-off, and the status the page shows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "utils/http_client.h"
#include "utils/json_fwd.h"
#include "utils/sqlite_wal.h"

namespace qv::config {
class SecureConfig;
}

namespace qv::services {

class StorageService;
struct OutboxEntry;

inline constexpr int64_t PUSH_BATCH = 200;
inline constexpr int64_t PULL_LIMIT = 1000;
inline constexpr int64_t ROSTER_PAGE = 500;
inline constexpr int LOOP_SECONDS = 60;
inline constexpr int BACKOFF_MIN = 60;
inline constexpr int BACKOFF_MAX = 900;
// After a 503 (the hub too busy to take the connection, a crowd in front of it): soon, and
// never as late as an unreachable hub.
inline constexpr int BUSY_BACKOFF_MIN = 5;
inline constexpr int BUSY_BACKOFF_MAX = 60;
// A push request stays below the hub's body limit (20 MiB).
inline constexpr size_t PUSH_MAX_BYTES = 20971520 - 65536;
// The envelopes of one push request, in bytes: the first page is one a slow uplink sends well
// within the hub's request deadline. A full page answered within a second makes the next one
// what the line carried in a second, twice as large at least (up to the largest); after a 408 (the
// page arrived too slowly) pages are halved, down to the smallest, and never grow again. A record
// larger than a page travels alone.
inline constexpr size_t PUSH_PAGE_BYTES = 262144;
inline constexpr size_t PUSH_PAGE_MIN_BYTES = 16384;
inline constexpr size_t PUSH_PAGE_MAX_BYTES = 4194304;
// The slowest pace, in bytes a second, at which the hub still reads a body on. A body can sit
// whole in the socket buffers while a slow line carries it, so no progress shows meanwhile: a
// request's stall limit allows its body at this pace on top.
inline constexpr size_t PUSH_SLOWEST_PACE = 1024;

// The hub refused the request (status 400-499, or an unusable answer).
class HubClientError : public std::runtime_error {
 public:
  HubClientError(int status, std::string reason, std::string message = "");
  int status;
  std::string reason;
  std::string message;
};

// The hub was unreachable or failed as a server (status 500 and above).
class HubOffline : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hub answered 503: it is there, but had no room for the request.
class HubBusy : public HubOffline {
 public:
  using HubOffline::HubOffline;
};

// The hub protocol over one kept HTTP handle: 15 s to connect and per read stall, no total cap,
// no redirects, HTTPS verified (against `ca_bundle_path` when given).
class HubClient {
 public:
  HubClient(std::string base_url, std::string token, std::string device_id,
            std::chrono::seconds timeout = std::chrono::seconds(15),
            std::string ca_bundle_path = "");

  json health();
  // `claim_code`: the code of a manager's hand-over, sent only when not empty.
  json register_device(const std::string& role, const std::string& store_code,
                       const std::string& store_name = "", const std::string& app_version = "",
                       bool replace = false, const std::string& claim_code = "");
  // `records_json`: the JSON text of the envelope array; `more`: pages of the same push pass
  // follow (a retired device's one delivery of what it held goes on).
  json push(const std::string& records_json, bool more = false);
  // `every_own`: this device's own records too, all of them (a restored store takes back what
  // it sent since its copy was taken); `opening`: the last page opens the chain this device took
  // over (the retired device's later invoices are refused), else the hub leaves it open.
  json pull(int64_t since, const std::string& scope, int64_t limit = PULL_LIMIT,
            bool every_own = false, bool opening = false);
  // One page of the roster: {devices, total, more}.
  json devices(int64_t offset = 0, int64_t limit = ROSTER_PAGE);
  // A manager's device names the device that may register next as `role` with `store_code`,
  // in the place of the device `replaces` (empty: none named); the answer's "claim_code" is
  // what that registration must bring.
  json hand_over(const std::string& device_id, const std::string& role,
                 const std::string& store_code, const std::string& replaces = "");

  const std::string& base_url() const { return base_url_; }
  // The secret the hub handed this device at registration, sent with every request;
  // register_device takes the new one the hub answers.
  void set_device_secret(std::string secret) { device_secret_ = std::move(secret); }
  const std::string& device_secret() const { return device_secret_; }
  // Asked while a request runs: true stops its transfer (it then fails as HubOffline).
  void set_abort(std::function<bool()> abort) { abort_ = std::move(abort); }

 private:
  json call(const std::string& method, const std::string& path, const utils::HttpFields& params,
            const std::optional<std::string>& body);

  std::string base_url_;
  std::string token_;
  std::string device_id_;
  std::string device_secret_;
  std::chrono::seconds timeout_;
  std::string ca_bundle_path_;
  std::function<bool()> abort_;
  utils::HttpSession session_;
};

class HubSyncService {
 public:
  using StatusCallback = std::function<void(const json&)>;

  // Nothing starts here. `ca_bundle_path`: trusted roots for an https hub (empty: the system's).
  HubSyncService(std::shared_ptr<StorageService> storage, config::SecureConfig& config,
                 StatusCallback on_status = {}, std::string device_id = "",
                 std::string app_version = "", std::string ca_bundle_path = "");
  // Stops the loop and joins its thread.
  ~HubSyncService();
  HubSyncService(const HubSyncService&) = delete;
  HubSyncService& operator=(const HubSyncService&) = delete;

  // The hub settings; {enabled: false, role: "off"} when they cannot be read.
  json settings() const;
  // This installation's device id, generated and stored on first use.
  std::string device_id();
  // Enabled with the role "store" or "manager". A null `settings` reads them.
  bool is_active(const json& settings) const;
  bool is_active() const;
  // The store's replication switches from the settings (null: read them).
  void apply_flags(const json& settings) const;
  static void clear_flags();
  std::unique_ptr<HubClient> client(const json& settings);
  bool running() const;
  bool registered() const { return registered_.load(); }
  json get_status();

  // --- the loop and the user's requests ---
  bool start();
  // Ends the loop: waits up to 20 s for it; a cycle still running is told to stop.
  void stop();
  bool restart();
  void wake();
  json disable(bool purge = false);
  // A cycle asked by hand, which `stop` ends at its next step (the request in flight too):
  // {ok: false, reason: "stopped", stopped: true} then, what it pushed or pulled being whole.
  json sync_now(std::stop_token stop = {});
  // The requests of the calls below end at `stop` too (the shutdown's): they then answer
  // unreachable, "the request was aborted".
  json test_connection(const std::string& url, const std::string& token_mode,
                       const std::string& token, std::stop_token stop = {});
  // One page of the hub's roster; a manager's also lists the latest hand-overs.
  json get_devices(int64_t offset = 0, int64_t limit = ROSTER_PAGE, std::stop_token stop = {});
  // A refusal that only a manager can lift carries `ask_manager`: this device's id and the role
  // and store code to ask a manager's device to hand over to it. `claim_code`: the code of such
  // a hand-over, which the page passes on; kept in the store (not the settings) until the
  // claim's marks are written or the hub refused it for good, so the loop's registration, or
  // the next start's, brings it again when the hub could not be reached or its answer was lost.
  json register_now(bool replace = false, const std::string& claim_code = "",
                    std::stop_token stop = {});
  // On a manager's installation: lets the device `device_id` register next as `role` with
  // `store_code` (a store that lost its secret, or moved to a new installation), in the place
  // of the device `replaces` when one is named (a head office moved to a new computer);
  // answers the one-time "claim_code" for the people involved to pass on to that device's page.
  json hand_over(const std::string& device_id, const std::string& store_code,
                 const std::string& role = "store", const std::string& replaces = "",
                 std::stop_token stop = {});

  // One cycle: register when needed, push, pull (pull first while a claim's records are still to
  // come), resolve references. False when it did not start (inactive, the running cycle not
  // ended within 120 s), failed or stopped; the stop it watches also ends its wait.
  bool run_cycle();

  // The store list of a roster: devices with a store code.
  static json stores_from(const json& devices);

  // The signals of one loop thread (hub_sync_service_internal.h).
  struct Loop;

 private:
  void save_settings(const json& changes);
  // The bearer of a token mode: the token for "custom", else the installation's account
  // credential (the "cloud_account_token" setting).
  std::string bearer_token(const std::string& token_mode, const std::string& token) const;
  // The device's secret for the hub of `s`, made and kept on first use.
  std::string device_secret(const json& s);
  void emit();
  // Backs off: `busy` (a 503) retries within BUSY_BACKOFF_MAX seconds.
  void on_failure(const std::string& error, bool busy = false);
  // The hub said another device took this one's place: issuing stops here (HUB_RETIRED_KEY),
  // and the cycle fails with `message` and what `pushed` (the last push pass) had refused.
  void retire(const std::string& message, const json& pushed);
  // What a push pass refused, and the rows that follow a store-code move, as last_error names
  // them; empty when none.
  std::string refusals(const json& pushed);
  json ensure_registered(HubClient& client, const json& settings, bool replace,
                         const std::string& claim_code = "");
  // One registration as the settings say, with `claim_code` or else the one the store keeps
  // from a registration whose marks were not written (HUB_CLAIM_KEY); dropped with the claim's
  // marks, or once the hub refused it for good.
  json register_with(HubClient& client, const json& settings, bool replace,
                     const std::string& claim_code);
  // Keeps the roster's stores in the settings; `devices` is the whole roster.
  void keep_stores(const json& devices);
  // The whole roster, page by page.
  json roster(HubClient& client);
  // The rows of a batch's upserts, one read per table: table -> sync_uid -> sync payload.
  // Throws when a read fails.
  json outbox_rows(const std::vector<OutboxEntry>& batch) const;
  // Null when the entry's row is not among `rows` (gone since it was queued); takes the row's
  // payload out of `rows`.
  json build_envelope(const OutboxEntry& entry, json& rows);
  // The outbox entries after `after_id` made into envelopes (each entry with its envelope's
  // text, in outbox order) to be sent in pages, whether entries wait beyond them, and the last
  // entry taken (to be sent, dropped or refused).
  struct PushBatch {
    std::vector<std::pair<OutboxEntry, std::string>> envelopes;
    bool more = false;
    int64_t last_id = 0;
  };
  // Clears and counts in `totals` the entries that can never be sent.
  PushBatch next_push_batch(int64_t after_id, json& totals);
  json drain_outbox(HubClient& client);
  json pull_all(HubClient& client, const json& settings);
  void loop_body(const std::shared_ptr<Loop>& loop);
  // The stop the current cycle or call watches: its loop's, or the one handed to sync_now and
  // to the calls from the page.
  bool stop_requested() const;
  // A cycle ended by its stop: logged, no failure of the hub's kept; false.
  bool stopped_cycle();

  // A cycle's turn: had once no other cycle runs, waited for up to 120 s, and given up at the
  // stop the cycle watches.
  class CycleTurn {
   public:
    explicit CycleTurn(HubSyncService& sync);
    ~CycleTurn();
    CycleTurn(const CycleTurn&) = delete;
    CycleTurn& operator=(const CycleTurn&) = delete;
    bool had() const { return had_; }

   private:
    HubSyncService& sync_;
    bool had_ = false;
  };
  // A registration's turn: had once no other registration runs, waited for until the stop the
  // caller watches, which throws HubOffline.
  class RegistrationTurn {
   public:
    explicit RegistrationTurn(HubSyncService& sync);
    ~RegistrationTurn();
    RegistrationTurn(const RegistrationTurn&) = delete;
    RegistrationTurn& operator=(const RegistrationTurn&) = delete;

   private:
    HubSyncService& sync_;
  };

  std::shared_ptr<StorageService> storage_;
  config::SecureConfig& config_;
  StatusCallback on_status_;
  std::string app_version_;
  std::string ca_bundle_path_;

  std::mutex device_mutex_;  // guards device_id_ and the making of the device secret
  std::string device_id_;

  // The loop's thread and its stop signal; a replaced loop keeps its own signal.
  mutable std::mutex loop_mutex_;  // guards loop_, thread_
  std::shared_ptr<Loop> loop_;
  std::jthread thread_;
  // Threads from loops that outlasted stop's wait; joined in the destructor.
  std::vector<std::jthread> finished_;

  std::mutex cycle_mutex_;  // guards cycle_running_
  std::condition_variable_any cycle_free_;
  bool cycle_running_ = false;
  // One registration at a time: its turn is waited for until the stop the caller watches, and
  // held across the request without holding the mutex.
  std::mutex register_mutex_;  // guards registering_
  std::condition_variable_any register_free_;
  bool registering_ = false;
  // Folds the store's log back while the next pulled page is applied; made at the first page.
  std::unique_ptr<utils::sqlite::BackgroundCheckpoints> page_folds_;
  // The bytes of one push page, and whether a 408 made it smaller; kept by the cycle that has its
  // turn.
  size_t push_page_bytes_ = PUSH_PAGE_BYTES;
  bool push_pages_shrunk_ = false;
  std::atomic<bool> registered_{false};
  std::atomic<int> backoff_{0};
  std::atomic<int64_t> backoff_until_ms_{0};  // steady clock, milliseconds; 0: none
  mutable std::mutex result_mutex_;           // guards last_warnings_, last_result_
  std::unique_ptr<json> last_warnings_;
  std::unique_ptr<json> last_result_;
};

}  // namespace qv::services
