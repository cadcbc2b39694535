// The Stripe events poller: the program has no public endpoint for Stripe's webhooks, so one
// owned thread reads every issuer account's event list instead (shortly after start, then every
// two minutes, and on "Sync now") and settles, flags or reverses the documents the events are
// about, each event once across restarts. Its work is split by topic: the frame and status
// (stripe_event_poller.cpp), cursors, account polling, document resolution, link and debit
// handlers, the open-link sweep, dispatch, and the thread and tick.
#pragma once

#include <atomic>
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
#include <string_view>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "services/store/collections_storage.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_event_poller_interfaces.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;
class StripeDebitService;

namespace stripe_event_poller {

inline constexpr std::string_view STATE_LAST_OK = "stripe_events:last_ok";
// One day less than the 30 days Stripe keeps events: the oldest usable cursor and the depth of
// a resync listing.
inline constexpr int64_t STALE_CURSOR_SECONDS = 2505600;
inline constexpr int64_t CURSOR_OVERLAP_SECONDS = 60;
inline constexpr int64_t PRUNE_DAYS = 40;
inline constexpr int MAX_EVENT_RETRIES = 3;
inline constexpr std::size_t SWEEP_LIMIT = 200;
inline constexpr double TICK_SECONDS = 120.0;
inline constexpr double START_DELAY = 10.0;
// How long stop() waits for the loop's thread before it returns; the thread is joined later.
inline constexpr double STOP_WAIT_SECONDS = 5.0;

// The payment of a paid Checkout Session of `event` as the link handlers take it: {session_id,
// amount (the session's amount_total in euros), paid_at (the event's time, else the session's),
// payment_intent}.
json payment_of(const json& event, const json& session);

// An account's place in its event list: the last event handled (empty for a time-only cursor)
// and a Unix time in whole seconds (0: no cursor).
struct Cursor {
  std::string event_id;
  int64_t stamp = 0;
};

// "stripe_events:<nif>:<first 12 hex of SHA-256 of the key>": a new key starts from scratch and
// the key itself is never stored.
std::string cursor_key(const std::string& nif, const std::string& api_key);
// "<event id>|<seconds>" read back; anything unreadable (no integer after the first "|") is no
// cursor, event id included.
Cursor parse_cursor(const std::string& value);
std::string cursor_value(const std::string& event_id, int64_t stamp);

}  // namespace stripe_event_poller

class StripeEventPoller {
 public:
  using KeysProvider = std::function<std::vector<config::IssuerStripeKey>()>;
  using EventSink = std::function<void(const std::string& channel, const json& payload)>;
  // Waits `seconds` or until `stop` is requested; true when it was.
  using Wait = std::function<bool(std::stop_token stop, double seconds)>;

  struct Options {
    std::shared_ptr<StripeEventBudgets> budgets;
    std::shared_ptr<StripeEventMandates> mandates;
    std::shared_ptr<StripeDebitService> debits;
    std::shared_ptr<StripeEventFees> fees;
    KeysProvider keys_provider;          // none: no keys
    std::function<bool()> online_check;  // none: utils::is_online with its default time-out
    StripeClientFactory client_factory;  // none: a StripeClient for `endpoint`
    EventSink on_event;
    std::optional<double> tick_seconds;  // none or 0: TICK_SECONDS
    std::optional<double> start_delay;   // none: START_DELAY
    std::function<double()> clock;       // Unix seconds; none: the system clock
    std::function<std::string()> stamp;  // local "%Y-%m-%d %H:%M:%S"; none: the computer's
    Wait wait;                           // none: a condition variable that stop() wakes
    stripe_service::StripeEndpoint endpoint;
  };

  // Only stores: starts nothing and touches neither Stripe nor the database.
  StripeEventPoller(std::shared_ptr<StorageService> storage,
                    std::shared_ptr<InvoiceStripeService> invoices, Options options);
  // Stops the loop and joins its thread.
  ~StripeEventPoller();
  StripeEventPoller(const StripeEventPoller&) = delete;
  StripeEventPoller& operator=(const StripeEventPoller&) = delete;

  // {running, interval, last_run_at, last_ok_at (read from the store), last_error, accounts}.
  json status() const;
  // Where the poller's clients send their requests; set before the first tick.
  void set_endpoint(stripe_service::StripeEndpoint endpoint) {
    options_.endpoint = std::move(endpoint);
  }
  bool is_running() const { return running_; }

  // False when the loop runs already. A thread left by a stop that timed out is joined first.
  bool start();
  // Wakes the loop, aborts its Stripe request in flight and waits up to STOP_WAIT_SECONDS for
  // its thread.
  void stop();
  // One tick now, unless one is running ({ok: true, skipped: "busy"} at once); `stop` (the
  // caller's, the program's ending) aborts it as stop() aborts the loop's. Never throws.
  json trigger_tick(std::stop_token stop = {});

 private:
  // Stripe's answer to a key that lacks a permission.
  static constexpr int FORBIDDEN = 403;
  class RetryLater : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // A handler's Stripe call was refused with 403: the event waits for the permission.
  class MissingPermission : public std::runtime_error {
   public:
    explicit MissingPermission(const stripe_service::StripeError& error)
        : std::runtime_error(error.what()), error_(error.what(), error.status(), error.code()) {}
    const stripe_service::StripeError& error() const { return error_; }

   private:
    stripe_service::StripeError error_;
  };
  struct DocRef {
    std::string kind;  // "invoice" or "budget"
    int64_t id = 0;
  };

  // --- frame (stripe_event_poller.cpp) ---
  stripe_service::StripeClient client(const std::string& api_key) const;
  // Between accounts, events, sweep targets: a stop request ends the tick as offline.
  void check_stop() const;
  void emit(const std::string& channel, const json& payload) const;
  void missing_permission(const stripe_service::StripeClient* client, json* account,
                          const stripe_service::StripeError& error) const;
  void prune_daily();
  std::string label(const std::string& kind, int64_t doc_id) const;
  // Adds 1 to one of the tick outcome's counters.
  static void bump(json& out, const char* counter);

  // --- cursors and account polling (stripe_event_poller_accounts.cpp) ---
  stripe_event_poller::Cursor load_cursor(const std::string& key) const;
  void save_cursor(const std::string& key, const std::string& event_id, int64_t stamp) const;
  void poll_account(const std::string& nif, const std::string& api_key, json& out, json* account);
  void consume(stripe_service::EventStream& events, const std::string& nif, const std::string& ckey,
               json& out, int64_t idle_stamp, const stripe_service::StripeClient* client,
               json* account);

  // --- handling and dispatch, document resolution (stripe_event_poller_dispatch.cpp) ---
  bool handle(const json& event, const std::string& nif, json& out);
  std::string dispatch(const json& event, const std::string& nif, json& out);
  std::optional<DocRef> resolve_session(const json& session, const std::string& nif) const;
  std::optional<DocRef> resolve_metadata(const json& meta, const std::string& nif) const;

  // --- payment-link handlers and the open-link sweep (stripe_event_poller_links.cpp) ---
  std::string settle(const DocRef& doc, const json& payment, json& out);
  std::string on_processing(const DocRef& doc, json& out);
  std::string on_failed(const DocRef& doc, const json& session, json& out);
  std::string on_refund(const json& charge, const std::string& nif, json& out);
  std::string on_dispute(const std::string& type, const json& dispute, const json& event,
                         json& out);
  void sweep(const stripe_service::StripeClient& client, const std::string& nif, json& out);

  // --- mandate, debit and fee handlers (stripe_event_poller_debits.cpp) ---
  std::string on_setup_session(const std::string& type, const json& session, json& out);
  std::string on_intent(const json& intent, const json& event, json& out);
  std::string debit_changed(const json& debit, const std::string& before, const std::string& after,
                            json& out) const;
  std::string on_mandate_updated(const json& mandate, json& out);
  void sweep_debits(const stripe_service::StripeClient& client, const std::string& nif,
                    const std::string& api_key, json& out, json* account, bool full);
  void import_fees(const std::string& nif, const std::string& api_key, json& out, json* account);
  // Runs a periodic pass of one account: StripeOffline passes, a 403 is reported as a missing
  // permission and anything else is logged as "<what> of <nif> failed".
  void guarded(const char* what, const std::string& nif, const stripe_service::StripeClient* client,
               json* account, const std::function<void()>& work) const;

  // --- thread and tick (stripe_event_poller_loop.cpp) ---
  json run_tick(std::stop_token stop);
  json tick_once();
  void run_loop(std::stop_token stop);
  bool wait(std::stop_token stop, double seconds);

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<InvoiceStripeService> invoices_;
  Options options_;
  StripeEventStorage events_;
  double tick_;
  double start_delay_;

  std::atomic<bool> running_ = false;
  std::mutex tick_mutex_;  // held for exactly one tick, taken without waiting
  // Inside a tick, under tick_mutex_: who may stop it, retry counts, the last prune's date.
  std::stop_token tick_stop_;
  std::map<std::string, int> retries_;
  std::string pruned_on_;

  mutable std::mutex status_mutex_;  // guards the three members below
  std::string last_run_at_;
  std::string last_error_;
  std::vector<json> accounts_;

  std::mutex wake_mutex_;  // with wake_: the loop's wait, which a stop request ends
  std::condition_variable_any wake_;
  std::mutex done_mutex_;  // guards loop_done_, which done_ announces
  std::condition_variable done_;
  bool loop_done_ = true;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace qv::services
