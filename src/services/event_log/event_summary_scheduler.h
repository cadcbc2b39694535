// The tick that meters each issuer's operational uptime in the local mode and asks for a
// summary of the event chain after every six hours of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/json_fwd.h"

namespace qv::services {

class EventLogService;
class StorageService;

class EventSummaryScheduler {
 public:
  static constexpr int TICK_SECONDS = 60;
  static constexpr int64_t PERIOD_SECONDS = 21600;
  static constexpr std::chrono::seconds STOP_WAIT{5};
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // `tick_seconds` of 0 or none: TICK_SECONDS. `monotonic` replaces the steady clock in tests.
  EventSummaryScheduler(EventLogService& event_log_service, StorageService& storage_service,
                        std::optional<int> tick_seconds = std::nullopt,
                        MonotonicClock monotonic = {});
  ~EventSummaryScheduler();
  EventSummaryScheduler(const EventSummaryScheduler&) = delete;
  EventSummaryScheduler& operator=(const EventSummaryScheduler&) = delete;

  // False when already running.
  bool start();
  // Ends the loop, waiting at most STOP_WAIT for a tick in progress.
  void stop();
  bool is_running() const { return is_running_; }
  int tick_seconds() const { return tick_; }

  // One tick now on the caller's thread; a failure is logged and answered {ok: false, error}.
  json trigger_tick();

 private:
  json tick_once();
  void run_loop(std::stop_token stop);

  EventLogService& event_log_;
  StorageService& storage_;
  const int tick_;
  MonotonicClock monotonic_;

  std::atomic<bool> is_running_{false};
  std::mutex tick_mutex_;  // one tick at a time; guards last_tick_
  std::optional<std::chrono::steady_clock::time_point> last_tick_;

  std::mutex loop_mutex_;  // guards loop_done_ and pairs with loop_cv_
  std::condition_variable_any loop_cv_;
  bool loop_done_ = true;
  std::jthread thread_;
};

}  // namespace qv::services
