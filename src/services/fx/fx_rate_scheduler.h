// The daily download of the ECB's rates while the program runs: a tick 90 seconds after the
// start and then every hour refreshes the cache once the last weekday publication (16:30 local
// time) is newer than the last successful refresh, unless automatic updating is off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class FxRateService;

class FxRateScheduler {
 public:
  static constexpr double TICK_SECONDS = 3600;
  static constexpr double START_DELAY = 90;
  static constexpr std::chrono::seconds STOP_WAIT{5};
  static constexpr int PUBLISH_HOUR = 16;
  static constexpr int PUBLISH_MINUTE = 30;

  // Waits `seconds` or until `stop` is requested; answers whether it was. Tests hand in a fake
  // timer.
  using Wait = std::function<bool(double seconds, std::stop_token stop)>;

  struct Options {
    std::optional<double> tick_seconds;    // none or 0: TICK_SECONDS
    std::optional<double> start_delay;     // none: START_DELAY; 0 ticks at once
    std::function<utils::DateTime()> now;  // the local wall clock when empty
    Wait wait;                             // a wait on a condition variable when empty
  };

  FxRateScheduler(FxRateService& service, std::function<json()> settings_provider);
  FxRateScheduler(FxRateService& service, std::function<json()> settings_provider, Options options);
  ~FxRateScheduler();
  FxRateScheduler(const FxRateScheduler&) = delete;
  FxRateScheduler& operator=(const FxRateScheduler&) = delete;

  // False when already running.
  bool start();
  // Ends the loop, waiting at most STOP_WAIT for a tick in progress; nothing when stopped.
  void stop();
  bool is_running() const;
  double tick_seconds() const { return tick_; }
  double start_delay() const { return start_delay_; }

  // The most recent weekday 16:30 at or before `now`, in the time `now` carries.
  static utils::DateTime last_publication(const utils::DateTime& now);

  // Refreshes when automatic updating is on and the last refresh is older than the last
  // publication; {ok, skipped: "disabled" | "done"} or the refresh's answer. Never throws.
  json trigger_tick();

 private:
  void run_loop(std::stop_token stop);

  FxRateService& service_;
  std::function<json()> settings_;
  double tick_;
  double start_delay_;
  std::function<utils::DateTime()> now_;
  Wait wait_;

  mutable std::mutex mutex_;  // guards running_, loop_done_; pairs with cv_
  std::condition_variable_any cv_;
  bool running_ = false;
  bool loop_done_ = true;
  std::jthread thread_;
};

}  // namespace qv::services
