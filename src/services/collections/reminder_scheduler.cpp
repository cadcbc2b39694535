/*
 * Runs the reminder service from a detached background thread, which waits a start delay and then
 * ticks at a fixed interval until told to stop. Each tick, whether from the thread or from
 * trigger_tick, passes the same hour, once-a-day and gate tests before the service runs. The
 * thread and the scheduler share a Loop whose mutex guards the stop and done flags.
 */
#include "services/collections/reminder_scheduler.h"

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.reminder_service"); }

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

json tick(ReminderService& service, const std::function<utils::DateTime()>& clock,
          const std::function<bool()>& stopping) {
  // Failures become an answer here: an exception leaving the detached thread would end the
  // process.
  try {
    const utils::DateTime now = clock();
    if (now.hour < ReminderScheduler::RUN_HOUR) return {{"ok", true}, {"skipped", "early"}};
    const std::string today = utils::format_iso_date(utils::date_of(now));
    const std::string stamp = service.storage().get_sync_state(std::string(STATE_LAST_RUN), "");
    // Only the date part of the stamp counts: "2024-05-03T09:00:00" equals today's "2024-05-03".
    // An empty stamp never matches, so a first run goes ahead.
    if (stamp.substr(0, 10) == today) return {{"ok", true}, {"skipped", "done"}};
    if (const std::string gate = service.gate(); !gate.empty()) {
      return {{"ok", true}, {"skipped", gate}};
    }
    return service.run(false, today, stopping);
  } catch (const std::exception& e) {
    logger()->error("ReminderScheduler tick failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

// A tick of 0 falls back to the default, as the loop would otherwise spin; a start delay of 0 is
// kept.
ReminderScheduler::ReminderScheduler(std::shared_ptr<ReminderService> service,
                                     std::optional<double> tick_seconds,
                                     std::optional<double> start_delay,
                                     std::function<utils::DateTime()> now)
    : service_(std::move(service)),
      tick_(tick_seconds && *tick_seconds != 0 ? *tick_seconds : TICK_SECONDS),
      start_delay_(start_delay.value_or(START_DELAY)),
      now_(now ? std::move(now) : std::function<utils::DateTime()>(utils::now_local)) {}

ReminderScheduler::~ReminderScheduler() { stop(); }

bool ReminderScheduler::start() {
  if (running_) return false;
  running_ = true;
  loop_ = std::make_shared<Loop>();
  // The thread holds what it uses: a thread a stop left running may outlive the scheduler.
  std::thread([loop = loop_, service = service_, clock = now_, delay = start_delay_,
               every = tick_]() mutable {
    auto stopping = [&loop] {
      std::lock_guard lock(loop->mutex);
      return loop->stop;
    };
    while (true) {
      {
        std::unique_lock lock(loop->mutex);
        // Waiting on the condition lets a stop end the delay at once.
        if (loop->wake.wait_for(lock, seconds(delay), [&] { return loop->stop; })) break;
      }
      tick(*service, clock, stopping);
      delay = every;
    }
    std::lock_guard lock(loop->mutex);
    loop->done = true;
    loop->wake.notify_all();
  }).detach();
  logger()->info("ReminderScheduler started (tick={}s)", tick_);
  return true;
}

void ReminderScheduler::stop() {
  if (!running_) return;
  // The local pointer keeps the Loop alive through the wait, and a later start gets a fresh one.
  // After five seconds a busy thread is left to finish by itself.
  const std::shared_ptr<Loop> loop = std::move(loop_);
  std::unique_lock lock(loop->mutex);
  loop->stop = true;
  running_ = false;
  loop->wake.notify_all();
  loop->wake.wait_for(lock, std::chrono::seconds(5), [&] { return loop->done; });
  logger()->info("ReminderScheduler stopped");
}

json ReminderScheduler::trigger_tick(const std::function<bool()>& stopping) {
  return tick(*service_, now_, stopping);
}

}  // namespace qv::services
