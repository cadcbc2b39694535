// The poller's frame: construction, the status Settings shows, the client of one key, page
// events, the report of a key's missing permissions, the daily prune and document labels.
#include "services/stripe/stripe_event_poller.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/network.h"

namespace qv::services {

namespace stripe = stripe_service;
using namespace stripe_event_poller;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_event_poller");
}

}  // namespace

// storage must not be null, because events_ is built from a reference to it. tick_ and
// start_delay_ read the member options_, not the moved-from argument, and that works because
// options_ is declared before them in the class. The body fills the empty callbacks so that later
// code can call them unchecked; on_event, budgets and client_factory may stay empty and are tested
// where they are used.
StripeEventPoller::StripeEventPoller(std::shared_ptr<StorageService> storage,
                                     std::shared_ptr<InvoiceStripeService> invoices,
                                     Options options)
    : storage_(std::move(storage)),
      invoices_(std::move(invoices)),
      options_(std::move(options)),
      events_(*storage_),
      tick_(options_.tick_seconds && *options_.tick_seconds != 0 ? *options_.tick_seconds
                                                                 : TICK_SECONDS),
      start_delay_(options_.start_delay.value_or(START_DELAY)) {
  if (!options_.keys_provider)
    options_.keys_provider = [] { return std::vector<config::IssuerStripeKey>{}; };
  if (!options_.online_check) options_.online_check = [] { return utils::is_online(); };
  if (!options_.clock) {
    options_.clock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.stamp) options_.stamp = collections_now;
}

// The thread may never have been started, hence the joinable test. The stop request has to come
// before the join, or the join would wait on a loop that nobody told to end.
StripeEventPoller::~StripeEventPoller() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

json StripeEventPoller::status() const {
  // Read before the lock is taken, so a slow store read does not hold up a tick that wants to
  // write its status.
  const std::string last_ok = storage_->get_sync_state(std::string(STATE_LAST_OK), "");
  std::lock_guard lock(status_mutex_);
  return {{"running", running_.load()}, {"interval", tick_},         {"last_run_at", last_run_at_},
          {"last_ok_at", last_ok},      {"last_error", last_error_}, {"accounts", accounts_}};
}

stripe::StripeClient StripeEventPoller::client(const std::string& api_key) const {
  stripe::StripeClient made =
      options_.client_factory
          ? options_.client_factory(api_key)
          : stripe::StripeClient(api_key, stripe::DEFAULT_TIMEOUT, options_.endpoint);
  // The token is captured by value: the client keeps watching the stop source of the tick that
  // made it, even if tick_stop_ is replaced later.
  made.set_abort([stop = tick_stop_] { return stop.stop_requested(); });
  return made;
}

// StripeOffline is the type to throw here because the catch blocks of poll_account,
// missing_permission and guarded pass it on, while they may absorb other errors. A stop therefore
// unwinds the whole tick.
void StripeEventPoller::check_stop() const {
  if (tick_stop_.stop_requested()) throw stripe::StripeOffline("stopped");
}

void StripeEventPoller::emit(const std::string& channel, const json& payload) const {
  if (!options_.on_event) return;
  // A listener that throws is logged and dropped, so it cannot break off the work that reports to
  // it.
  try {
    options_.on_event(channel, payload);
  } catch (const std::exception& e) {
    logger()->error("stripe poller: event callback failed: {}", e.what());
  }
}

// Turns a refused call into something the account's status can show. The first report of an
// account wins: once it has missing permissions or an error text, later refusals are just logged,
// which also spares repeated probes. The account must already hold "error" as a string, since
// get_ref throws on any other type.
void StripeEventPoller::missing_permission(const stripe::StripeClient* client, json* account,
                                           const stripe::StripeError& error) const {
  logger()->warn("stripe poller: forbidden call: {}", error.what());
  if (account == nullptr || !(*account)["missing_permissions"].empty() ||
      !(*account)["error"].get_ref<const std::string&>().empty()) {
    return;
  }
  json missing = json::array();
  if (client != nullptr) {
    try {
      const json granted = client->check_permissions();
      for (const auto& [area, allowed] : granted.items()) {
        // An area counts as missing when its value is exactly false. With {"a": true, "b": false,
        // "c": null} the result is ["b"].
        if (allowed == false) missing.push_back(area);
      }
    } catch (const stripe::StripeOffline&) {
      throw;
    } catch (const std::exception& e) {
      logger()->debug("stripe poller: permission probe failed: {}", e.what());
      missing = json::array();
    }
  }
  (*account)["missing_permissions"] = missing;
  // When the probe names no area, or failed, the original error text is kept instead, so the
  // account does not look healthy.
  if (missing.empty()) (*account)["error"] = error.what();
}

void StripeEventPoller::prune_daily() {
  const std::string today = options_.stamp().substr(0, 10);
  if (pruned_on_ == today) return;
  // Set before the prune runs: a failed prune is logged and not tried again until the date
  // changes. The date lives in memory, so a restart prunes once more.
  pruned_on_ = today;
  try {
    events_.prune(PRUNE_DAYS);
  } catch (const std::exception& e) {
    logger()->error("stripe poller: prune failed: {}", e.what());
  }
}

// The counter must already exist in out as a number; on a missing key get would throw.
void StripeEventPoller::bump(json& out, const char* counter) {
  out[counter] = out[counter].get<int64_t>() + 1;
}

// A label is decoration, so any failure gives an empty string rather than stopping the event.
// Every kind other than "invoice" is looked up as a budget.
std::string StripeEventPoller::label(const std::string& kind, int64_t doc_id) const {
  try {
    if (kind == "invoice") {
      const json row = storage_->get_invoice_by_id(doc_id);
      if (!row.is_object()) return "";
      const json number = row.value("full_invoice_number", json());
      return number.is_string() ? number.get<std::string>() : "";
    }
    if (!options_.budgets) return "";
    const std::optional<models::Budget> budget = options_.budgets->get_budget(doc_id);
    return budget ? budget->full_budget_number() : "";
  } catch (const std::exception& e) {
    logger()->debug("stripe poller: label lookup failed: {}", e.what());
    return "";
  }
}

}  // namespace qv::services
