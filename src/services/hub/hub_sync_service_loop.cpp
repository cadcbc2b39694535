// The loop thread of HubSyncService and the operations the user triggers: start, stop, leave
// the hub, sync now, the connection probe, the device roster and registration on request.
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "services/hub/hub_sync_service.h"
#include "services/hub/hub_sync_service_internal.h"
#include "services/store/chain_stops.h"
#include "services/store/hub_sync_service.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_service.h"
#include "utils/store_code.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

constexpr auto STOP_WAIT = std::chrono::seconds(20);

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

json with_status(json head, const json& status) {
  for (const auto& [key, value] : status.items()) head[key] = value;
  return head;
}

}  // namespace

HubSyncService::~HubSyncService() {
  stop();
  std::lock_guard guard(loop_mutex_);
  for (std::jthread& thread : finished_) {
    if (thread.joinable()) thread.join();
  }
}

bool HubSyncService::start() {
  const json s = settings();
  apply_flags(s);
  if (!is_active(s)) return false;
  std::lock_guard guard(loop_mutex_);
  if (thread_.joinable() && loop_ && !hub_detail::loop_done(*loop_)) return true;
  if (thread_.joinable()) thread_.join();
  registered_.store(false);
  loop_ = std::make_shared<Loop>();
  thread_ = std::jthread([this, loop = loop_] {
    // "quorvanta-hub-sync", cut to the 15 characters a thread name holds.
    pthread_setname_np(pthread_self(), "quorvanta-hub-s");
    loop_body(loop);
  });
  return true;
}

void HubSyncService::loop_body(const std::shared_ptr<Loop>& loop) {
  const std::stop_token stop = loop->stopping.get_token();
  const hub_detail::CycleStop watched(stop);
  std::unique_lock lock(loop->mutex);
  while (!stop.stop_requested()) {
    if (steady_ms() >= backoff_until_ms_.load()) {
      lock.unlock();
      run_cycle();
      lock.lock();
      if (stop.stop_requested()) break;
    }
    int64_t wait_ms = int64_t{LOOP_SECONDS} * 1000;
    if (backoff_.load() != 0) {
      wait_ms = std::clamp<int64_t>(backoff_until_ms_.load() - steady_ms(), 1000, wait_ms);
    }
    loop->changed.wait_for(lock, stop, std::chrono::milliseconds(wait_ms),
                           [&] { return loop->wake; });
    loop->wake = false;
  }
  loop->done = true;
  loop->changed.notify_all();
}

void HubSyncService::stop() {
  std::shared_ptr<Loop> loop;
  std::jthread thread;
  {
    std::lock_guard guard(loop_mutex_);
    loop = std::move(loop_);
    thread = std::move(thread_);
  }
  if (!loop) return;
  loop->stopping.request_stop();
  std::unique_lock lock(loop->mutex);
  const bool own = thread.get_id() == std::this_thread::get_id();
  const bool ended = !own && loop->changed.wait_for(lock, STOP_WAIT, [&] { return loop->done; });
  lock.unlock();
  if (!thread.joinable()) return;
  if (ended) {
    thread.join();
  } else {
    // Still inside a cycle: it ends at its next step; the destructor joins it.
    std::lock_guard guard(loop_mutex_);
    finished_.push_back(std::move(thread));
  }
}

bool HubSyncService::restart() {
  stop();
  registered_.store(false);
  backoff_.store(0);
  backoff_until_ms_.store(0);
  return start();
}

void HubSyncService::wake() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard guard(loop_mutex_);
    loop = loop_;
  }
  if (!loop) return;
  std::lock_guard guard(loop->mutex);
  loop->wake = true;
  loop->changed.notify_all();
}

json HubSyncService::disable(bool purge) {
  stop();
  clear_flags();
  save_settings(json{{"enabled", false}, {"role", "off"}, {"last_error", ""}});
  // A hub left is none to wait for: what it would have brought back is judged as without it.
  // A claim kept for the hub left is asked no more.
  StorageService::SyncStates cleared;
  for (const std::string_view key :
       {HUB_RECOVERY_PENDING_KEY, HUB_RESTORED_KEY, HUB_RESTORED_QUEUE_KEY,
        HUB_RESTORED_ISSUERS_KEY, HUB_CHAIN_OPENING_KEY, hub_detail::HUB_CLAIM_KEY}) {
    cleared.emplace_back(key, "");
  }
  if (!storage_->set_sync_states(cleared)) {
    hub_detail::logger()->error("hub: the marks of records coming back not cleared");
  }
  json result = {{"ok", true}, {"purged", json::object()}};
  if (purge) {
    try {
      result["purged"] = storage_->purge_mirrored_rows();
    } catch (const std::exception& error) {
      hub_detail::logger()->error("hub: purge failed: {}", error.what());
      result = {{"ok", false}, {"reason", "purge_failed"}, {"error", error.what()}};
    }
  }
  emit();
  return result;
}

json HubSyncService::sync_now(std::stop_token stop) {
  if (!is_active()) return with_status({{"ok", false}, {"reason", "hub_disabled"}}, get_status());
  backoff_until_ms_.store(0);
  const hub_detail::CycleStop watched(std::move(stop));
  const bool ok = run_cycle();
  if (!ok && stop_requested()) {
    return with_status({{"ok", false}, {"reason", "stopped"}, {"stopped", true}}, get_status());
  }
  return with_status({{"ok", ok}}, get_status());
}

json HubSyncService::test_connection(const std::string& url, const std::string& token_mode,
                                     const std::string& token, std::stop_token stop) {
  const hub_detail::CycleStop watched(std::move(stop));
  HubClient hub(url, bearer_token(token_mode, token), device_id(), std::chrono::seconds(15),
                ca_bundle_path_);
  hub.set_device_secret(device_secret(settings()));
  hub.set_abort([this] { return stop_requested(); });
  json answer;
  try {
    const json health = hub.health();
    answer = {{"ok", true},
              {"service", health.value("service", json())},
              {"version", health.value("version", json())},
              {"mode", health.value("mode", json())},
              {"registered", false}};
  } catch (const HubOffline& error) {
    return {{"ok", false}, {"reason", "unreachable"}, {"error", error.what()}};
  } catch (const HubClientError& error) {
    return {{"ok", false}, {"reason", error.reason}, {"error", error.what()}};
  }
  try {
    hub.devices();
    answer["registered"] = true;
    return answer;
  } catch (const HubOffline& error) {
    return {{"ok", false}, {"reason", "unreachable"}, {"error", error.what()}};
  } catch (const HubClientError& error) {
    if (error.reason == "device_not_registered" || error.reason == "bad_device_secret") {
      return answer;
    }
    return {{"ok", false},
            {"reason", error.reason},
            {"error", error.what()},
            {"service", answer["service"]},
            {"version", answer["version"]},
            {"mode", answer["mode"]},
            {"registered", false}};
  }
}

json HubSyncService::get_devices(int64_t offset, int64_t limit, std::stop_token stop) {
  const hub_detail::CycleStop watched(std::move(stop));
  const json s = settings();
  if (!is_active(s)) return {{"ok", false}, {"reason", "hub_disabled"}};
  const std::unique_ptr<HubClient> hub = client(s);
  try {
    ensure_registered(*hub, s, false);
    const json answer = hub->devices(offset, limit);
    const json devices = answer.contains("devices") && answer["devices"].is_array()
                             ? answer["devices"]
                             : json::array();
    const bool more = answer.value("more", json(false)) == true;
    if (offset == 0 && !more) keep_stores(devices);
    json page = {{"ok", true},
                 {"devices", devices},
                 {"total", answer.value("total", json(devices.size()))},
                 {"offset", offset},
                 {"more", more}};
    if (const auto handovers = answer.find("handovers");
        handovers != answer.end() && handovers->is_array()) {
      page["handovers"] = *handovers;
    }
    return page;
  } catch (const HubOffline& error) {
    return {{"ok", false}, {"reason", "unreachable"}, {"error", error.what()}};
  } catch (const HubClientError& error) {
    if (error.reason == "device_not_registered" || error.reason == "bad_device_secret") {
      registered_.store(false);
    }
    return {{"ok", false}, {"reason", error.reason}, {"error", error.what()}};
  }
}

json HubSyncService::register_with(HubClient& hub, const json& s, bool replace,
                                   const std::string& claim_code) {
  const RegistrationTurn turn(*this);
  const std::string claim_key(hub_detail::HUB_CLAIM_KEY);
  // A claim typed is kept before the hub hears of it: one whose answer never reached the store
  // (lost on the way, or the process ended before its marks) is asked again at the next
  // registration, which the hub answers as the claim it took.
  std::string claim = claim_code;
  if (claim.empty()) {
    claim = storage_->get_sync_state(claim_key);
  } else if (!storage_->set_sync_states({{claim_key, claim}})) {
    throw HubClientError(0, "claim_not_kept",
                         "the claim code could not be kept in this installation's store; free "
                         "space on its disk and register again");
  }
  // A device the hub retired takes a place there again only by a manager's hand-over: a hub
  // started on a copy from before its move would give it back the place its successor holds.
  if (const std::string retired = storage_->get_sync_state(std::string(HUB_RETIRED_KEY));
      claim.empty() && !retired.empty() &&
      storage_->get_sync_state(std::string(HUB_CURSOR_SCOPE_KEY))
          .starts_with(hub.base_url() + "\n")) {
    throw HubClientError(403, "device_retired", retired);
  }
  json answer;
  try {
    answer = hub.register_device(hub_detail::text(s, "role"),
                                 utils::normalise_store_code(hub_detail::text(s, "store_code")),
                                 hub_detail::text(s, "store_name"), app_version_, replace, claim);
  } catch (const HubClientError& error) {
    // A claim the hub refused for good is one no longer to ask again; one refused for a while
    // (too many asked) is asked again.
    if (!claim.empty() && error.reason != "too_many_registrations") {
      storage_->set_sync_states({{claim_key, ""}});
    }
    throw;
  }
  // Registered again (handed a place anew): it issues again. A claim brings records back as
  // own rows: the next cycles pull them first, from the beginning, as mirrors made own by the
  // claim's move come back with what they lack; the place's retired device may still deliver
  // what it issued, so the chain opens at the pull after the first act on it. All with the
  // claim's end, in one transaction.
  StorageService::SyncStates marks;
  if (const std::string retired(HUB_RETIRED_KEY); !storage_->get_sync_state(retired).empty()) {
    marks.emplace_back(retired, "");
  }
  if (!claim.empty()) {
    marks.insert(marks.end(), {{std::string(HUB_RECOVERY_PENDING_KEY), "1"},
                               {std::string(HUB_CHAIN_OPENING_KEY), "needed"},
                               {std::string(HUB_CURSOR_KEY), "0"},
                               {claim_key, ""}});
  }
  if (!marks.empty() && !storage_->set_sync_states(marks) && !claim.empty()) {
    // The claim stays kept: the next registration asks again and writes them then.
    throw HubClientError(0, "claim_not_kept",
                         "the hub took the claim but this installation's store did not keep "
                         "it; free space on its disk and register again");
  }
  return answer;
}

json HubSyncService::register_now(bool replace, const std::string& claim_code,
                                  std::stop_token stop) {
  const hub_detail::CycleStop watched(std::move(stop));
  const json s = settings();
  if (!is_active(s)) return {{"ok", false}, {"reason", "hub_disabled"}};
  registered_.store(false);
  const std::unique_ptr<HubClient> hub = client(s);
  try {
    const json answer = ensure_registered(*hub, s, replace, utils::strip(claim_code));
    backoff_.store(0);
    backoff_until_ms_.store(0);
    json stores = settings().value("stores", json::array());
    return {{"ok", true},
            {"device", answer.value("device", json::object())},
            {"stores", stores.is_array() ? stores : json::array()}};
  } catch (const HubOffline& error) {
    return {{"ok", false}, {"reason", "unreachable"}, {"error", error.what()}};
  } catch (const HubClientError& error) {
    json answer = {{"ok", false},
                   {"reason", error.reason},
                   {"error", error.message.empty() ? std::string(error.what()) : error.message}};
    if (hub_detail::asks_manager(error.reason)) {
      answer["ask_manager"] = {
          {"device_id", device_id()},
          {"role", hub_detail::text(s, "role")},
          {"store_code", utils::normalise_store_code(hub_detail::text(s, "store_code"))}};
    }
    return answer;
  }
}

json HubSyncService::hand_over(const std::string& device_id, const std::string& store_code,
                               const std::string& role, const std::string& replaces,
                               std::stop_token stop) {
  const hub_detail::CycleStop watched(std::move(stop));
  const json s = settings();
  if (!is_active(s)) return {{"ok", false}, {"reason", "hub_disabled"}};
  if (hub_detail::text(s, "role") != "manager") return {{"ok", false}, {"reason", "not_manager"}};
  const std::unique_ptr<HubClient> hub = client(s);
  try {
    ensure_registered(*hub, s, false);
    const json answer =
        hub->hand_over(device_id, role, utils::normalise_store_code(store_code), replaces);
    return {{"ok", true},
            {"handover", answer.value("handover", json::object())},
            {"claim_code", answer.value("claim_code", json(""))}};
  } catch (const HubOffline& error) {
    return {{"ok", false}, {"reason", "unreachable"}, {"error", error.what()}};
  } catch (const HubClientError& error) {
    if (error.reason == "device_not_registered" || error.reason == "bad_device_secret") {
      registered_.store(false);
    }
    return {{"ok", false},
            {"reason", error.reason},
            {"error", error.message.empty() ? std::string(error.what()) : error.message}};
  }
}

}  // namespace qv::services
