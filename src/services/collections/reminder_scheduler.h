// The daily batch of payment reminders: one background thread that checks shortly after start
// and then every hour, and runs the batch at the first check at or after 09:00 local time on a
// day whose stamp is not yet written. A stop ends the wait at once and a running batch between
// two mails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "services/collections/reminder_service.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::services {

class ReminderScheduler {
 public:
  static constexpr double TICK_SECONDS = 3600;
  static constexpr double START_DELAY = 60;
  static constexpr int RUN_HOUR = 9;

  // A tick of 0 or none is TICK_SECONDS; a start delay of none is START_DELAY. `now` is the
  // local wall clock (the machine's by default).
  explicit ReminderScheduler(std::shared_ptr<ReminderService> service,
                             std::optional<double> tick_seconds = std::nullopt,
                             std::optional<double> start_delay = std::nullopt,
                             std::function<utils::DateTime()> now = nullptr);
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  // False when already running.
  bool start();
  // Waits at most five seconds for the thread; one still busy is left to end on its own, and a
  // later start does not wait for it.
  void stop();
  bool is_running() const { return running_; }

  // Runs the day's batch when it is due: {ok, skipped: early|done|disabled|smtp}, the run's
  // result, or {ok: false, error}. Never throws.
  json trigger_tick(const std::function<bool()>& stopping = {});

 private:
  // What one started thread shares with the scheduler; it outlives a thread left running.
  struct Loop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool done = false;
  };

  std::shared_ptr<ReminderService> service_;
  double tick_;
  double start_delay_;
  std::function<utils::DateTime()> now_;
  bool running_ = false;
  std::shared_ptr<Loop> loop_;
};

}  // namespace qv::services
