// What the files of HubSyncService share: its logger, the loop's signals and small readings of
// the settings.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/hub/hub_sync_service.h"
#include "utils/logging.h"

namespace qv::services {

// One loop thread's signals; a loop replaced by restart keeps its own, so it never runs on
// beside its successor.
struct HubSyncService::Loop {
  std::stop_source stopping;
  std::mutex mutex;  // guards the two flags
  std::condition_variable_any changed;
  bool wake = false;
  bool done = false;
};

namespace hub_detail {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = utils::get_logger("services.hub_sync_service");
  return log;
}

// A settings member as text; empty when missing, null or not a text.
inline std::string text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool loop_done(HubSyncService::Loop& loop) {
  std::lock_guard guard(loop.mutex);
  return loop.done;
}

// The stored pull cursor; 0 when missing, empty or unreadable.
int64_t stored_cursor(const StorageService& storage);

// The sync_state key of the hub's end ("cursor") after the last push it took a row of this
// installation's in: a hub whose pull says it ends before it was started on an older copy.
inline constexpr std::string_view HUB_PUSHED_THROUGH_KEY = "hub_pushed_through";

// The stored HUB_PUSHED_THROUGH_KEY; 0 when missing, empty or unreadable.
int64_t pushed_through(const StorageService& storage);

// The sync_state key of the identities of the hub's runs this installation saw, the latest, oldest
// first and the one that answered last at the end, separated by spaces (noted with the marks
// the answer moves): a pull answered by a hub whose runs lack the last, or name a later one not
// seen that began before where this installation reached, talks to a hub started on an older
// copy.
inline constexpr std::string_view HUB_RUN_KEY = "hub_run";

// The sync_state key of the claim code a registration takes a retired device's place with,
// kept from before the hub is asked until the claim's marks are written (or the hub refused
// it for good): a registration that finds it asks the hub again with it.
inline constexpr std::string_view HUB_CLAIM_KEY = "hub_claim";

// The sync_state key of the invoices the device this one replaced delivered and the hub
// refused: a JSON array of their names ("reason table/number of device D").
inline constexpr std::string_view DELIVERY_REFUSED_KEY = "hub_delivery_refused";

// The sync_state key of the own records the hub refused that left the outbox (past zero, under
// an annulment, ...): a JSON array of {sync_uid, name: "reason table/number"}, each named at
// every cycle until the hub takes a later version of its row (a correction, a removal).
inline constexpr std::string_view OWN_REFUSED_KEY = "hub_own_refused";

// The names of the own records the hub refused, as kept under OWN_REFUSED_KEY.
std::vector<std::string> own_refused_names(const StorageService& storage);

// The own rectificatives left standing under an invoice another installation annulled where the
// agency holds it, each named with the act that makes the books agree ("annul R-1: ..."), read
// from the store's rows: a name goes once its rectificative is annulled.
std::vector<std::string> rectificatives_to_annul(const StorageService& storage);

// A pulled record comes back as an own invoice with the number of another own invoice
// ("number_collision"), or as the first record of a second chain of an own issuer
// ("chain_fork"): the pull stops before it, the cycle fails and says which.
class PullStopped : public std::runtime_error {
 public:
  PullStopped(const std::string& reason, const std::string& what)
      : std::runtime_error(reason + ": " + what) {}
};

// The stop the cycle on this thread watches, for as long as it lives: its loop's, or the one
// handed to a cycle asked by hand; the previous one comes back after it.
class CycleStop {
 public:
  explicit CycleStop(std::stop_token stop);
  ~CycleStop();
  CycleStop(const CycleStop&) = delete;
  CycleStop& operator=(const CycleStop&) = delete;

 private:
  std::stop_token previous_;
};

// The current UTC time to the second, "+00:00".
std::string now_seconds();

// Whether the hub's refusal `reason` of a registration ends only by a manager's hand-over, which
// its message names.
bool asks_manager(const std::string& reason);

}  // namespace hub_detail

}  // namespace qv::services
