// The poller's owned thread and one tick: every issuer key polled in turn, a failure kept to its
// account, the status and the last success recorded, the page told. The loop and "Sync now"
// share one tick lock taken without waiting, so a second request answers "busy" at once.
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "services/store/storage_service.h"
#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "utils/logging.h"

namespace qv::services {

namespace stripe = stripe_service;
using namespace stripe_event_poller;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_event_poller");
}

// The tally shared by all accounts of a tick. Handlers bump its counters and push to its arrays,
// so each key exists from the start and the page gets empty lists rather than missing ones.
json new_outcome() {
  return {{"events", 0},
          {"duplicates", 0},
          {"foreign", 0},
          {"processing", 0},
          {"settled", json::array()},
          {"warnings", json::array()},
          {"mandates", json::array()},
          {"fees", json::array()}};
}

json account_entry(const std::string& nif) {
  return {{"nif", nif},
          {"events_permission", true},
          {"error", ""},
          {"missing_permissions", json::array()}};
}

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

}  // namespace

// Returns false when already running. The done flag is cleared before the new thread exists;
// clearing it later could wipe out the mark of a loop that ended at once, and stop would wait its
// full time.
bool StripeEventPoller::start() {
  if (running_) return false;
  // A thread that outlived a timed-out stop ends its tick first: two loops never run.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  {
    std::lock_guard lock(done_mutex_);
    loop_done_ = false;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    run_loop(stop);
    std::lock_guard lock(done_mutex_);
    loop_done_ = true;
    done_.notify_all();
  });
  logger()->info("StripeEventPoller started (tick={}s)", tick_);
  return true;
}

// Waits a bounded time for the loop to end. A tick stuck in a slow request may outlast it; the
// thread object is kept, and the next start joins it.
void StripeEventPoller::stop() {
  if (!running_) return;
  thread_.request_stop();
  running_ = false;
  {
    std::unique_lock lock(done_mutex_);
    done_.wait_for(lock, seconds(STOP_WAIT_SECONDS), [this] { return loop_done_; });
  }
  logger()->info("StripeEventPoller stopped");
}

// Returns true when the loop should end and false when the delay has passed; an injected wait must
// keep to this. The predicate is constantly false, so early wake-ups do not shorten the delay and
// a stop shows only through the token.
bool StripeEventPoller::wait(std::stop_token stop, double delay) {
  if (options_.wait) return options_.wait(stop, delay);
  std::unique_lock lock(wake_mutex_);
  return wake_.wait_for(lock, stop, seconds(delay), [] { return false; }) || stop.stop_requested();
}

// The delay counts from the end of a tick: a tick of 20 s with a delay of 300 s starts the next
// one 320 s after the last.
void StripeEventPoller::run_loop(std::stop_token stop) {
  double delay = start_delay_;
  while (!wait(stop, delay)) {
    run_tick(stop);
    delay = tick_;
  }
}

json StripeEventPoller::trigger_tick(std::stop_token stop) { return run_tick(std::move(stop)); }

json StripeEventPoller::run_tick(std::stop_token stop) {
  std::unique_lock lock(tick_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {{"ok", true}, {"skipped", "busy"}};
  // Written only while the tick lock is held, so a tick in progress keeps the token it was started
  // with.
  tick_stop_ = stop;
  // Whatever escapes the tick becomes an answer here; otherwise it would leave the loop's thread
  // function and end the process.
  try {
    return tick_once();
  } catch (const std::exception& e) {
    logger()->error("StripeEventPoller tick failed: {}", e.what());
    std::lock_guard status_lock(status_mutex_);
    last_error_ = e.what();
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Returns the tally with its accounts and error. The status lock is taken only for short writes
// and not held during requests to Stripe.
json StripeEventPoller::tick_once() {
  std::vector<config::IssuerStripeKey> keys;
  for (config::IssuerStripeKey& pair : options_.keys_provider()) {
    if (!pair.key.empty()) keys.push_back(std::move(pair));
  }
  if (keys.empty()) {
    std::lock_guard status_lock(status_mutex_);
    accounts_.clear();
    return {{"ok", true}, {"skipped", "no_keys"}};
  }
  // Stamped before the online check, so an offline attempt still counts as the last run. The same
  // stamp later marks the last success, which is thus the tick's start and not its end.
  const std::string run_at = options_.stamp();
  {
    std::lock_guard status_lock(status_mutex_);
    last_run_at_ = run_at;
  }
  if (!options_.online_check()) {
    std::lock_guard status_lock(status_mutex_);
    last_error_ = "offline";
    return {{"ok", true}, {"skipped", "offline"}};
  }

  json out = new_outcome();
  std::vector<json> entries;
  std::string tick_error;
  for (const config::IssuerStripeKey& pair : keys) {
    entries.push_back(account_entry(pair.nif));
    // Valid only until the next push_back, which may move the entries; each round takes it anew.
    json& account = entries.back();
    try {
      check_stop();
      poll_account(pair.nif, pair.key, out, &account);
      import_fees(pair.nif, pair.key, out, &account);
    } catch (const stripe::StripeOffline&) {
      account["error"] = "offline";
      tick_error = "offline";
      // Without a connection the remaining accounts would fail too, so they are not tried and get
      // no entry in this tick's status.
      break;
    } catch (const stripe::StripeError& e) {
      if (e.status() == FORBIDDEN) {
        // A missing permission shows on the account but is not a tick error, so the tick can still
        // be recorded as a success.
        account["events_permission"] = false;
        continue;
      }
      account["error"] = e.what();
      // The first account's error is kept for the tick; only going offline overwrites it.
      if (tick_error.empty()) tick_error = e.what();
    } catch (const std::exception& e) {
      logger()->error("stripe poller: account {} failed: {}", pair.nif, e.what());
      account["error"] = e.what();
      if (tick_error.empty()) tick_error = e.what();
    }
  }

  {
    std::lock_guard status_lock(status_mutex_);
    accounts_ = entries;
    last_error_ = tick_error;
  }
  if (tick_error.empty()) storage_->set_sync_state(std::string(STATE_LAST_OK), run_at);
  prune_daily();

  json result = {{"ok", true}};
  for (const auto& [key, value] : out.items()) result[key] = value;
  result["accounts"] = entries;
  result["error"] = tick_error;
  // Sent with an error as well, since accounts polled before the failure may have settled
  // something. The counters and the account entries stay in the returned result.
  emit(std::string(STRIPE_SYNC_CHANNEL), {{"settled", out["settled"]},
                                          {"warnings", out["warnings"]},
                                          {"mandates", out["mandates"]},
                                          {"fees", out["fees"]},
                                          {"error", tick_error},
                                          {"at", run_at}});
  return result;
}

}  // namespace qv::services
