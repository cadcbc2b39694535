/*
 * Decides at each tick whether a publication has appeared since the last successful refresh, and
 * calls the rate service only then. The loop thread waits through the replaceable wait_, then runs
 * trigger_tick(), which compares the stored refresh time with last_publication(). Since that time
 * lives in storage, restarting the program does not repeat a refresh already made. mutex_ guards
 * the two state flags, and cv_ carries both the default pause and the bounded wait in stop().
 */
#include "services/fx/fx_rate_scheduler.h"

#include <nlohmann/json.hpp>

#include <tuple>

#include "services/fx/fx_rate_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.fx_rate_service"); }

// The tuple holds references into `t`, so it must not outlive it. Comparison runs from year down
// to microsecond and leaves the UTC offset out.
auto clock_fields(const utils::DateTime& t) {
  return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}

// Only the calendar date is replaced; the time of day and the offset stay as they are in `value`.
utils::DateTime with_date(utils::DateTime value, std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  value.year = static_cast<int>(date.year());
  value.month = static_cast<int>(static_cast<unsigned>(date.month()));
  value.day = static_cast<int>(static_cast<unsigned>(date.day()));
  return value;
}

}  // namespace

FxRateScheduler::FxRateScheduler(FxRateService& service, std::function<json()> settings_provider)
    : FxRateScheduler(service, std::move(settings_provider), Options{}) {}

FxRateScheduler::FxRateScheduler(FxRateService& service, std::function<json()> settings_provider,
                                 Options options)
    : service_(service),
      settings_(std::move(settings_provider)),
      tick_(options.tick_seconds && *options.tick_seconds != 0 ? *options.tick_seconds
                                                               : TICK_SECONDS),
      start_delay_(options.start_delay.value_or(START_DELAY)),
      now_(options.now ? std::move(options.now) : [] { return utils::now_local(); }),
      wait_(std::move(options.wait)) {
  if (!wait_) {
    // The lock is released during the wait, so stop() and is_running() are not held up by a pause.
    // The constant false predicate means only the timeout or a stop request ends it.
    wait_ = [this](double seconds, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
      return stop.stop_requested();
    };
  }
}

FxRateScheduler::~FxRateScheduler() {
  // stop() may give up after STOP_WAIT, or return at once when already stopped, so the join below
  // waits without limit until no tick can touch the members any more.
  stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool FxRateScheduler::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FxRateScheduler::start() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
  }
  // A thread stopped earlier may still be finishing its last tick.
  if (thread_.joinable()) {
    thread_.request_stop();
    // Joined without mutex_ held, because the ending thread needs that mutex to set loop_done_. It
    // also has to end before the flag is cleared for the new loop.
    thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    loop_done_ = false;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    run_loop(stop);
    std::lock_guard lock(mutex_);
    loop_done_ = true;
    cv_.notify_all();
  });
  logger()->info("FxRateScheduler started (tick={}s)", utils::float_repr(tick_));
  return true;
}

void FxRateScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  thread_.request_stop();
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, STOP_WAIT, [&] { return loop_done_; });
  }
  logger()->info("FxRateScheduler stopped");
}

// The interval is counted from the end of one tick to the start of the next, so a slow refresh
// pushes later ticks back.
void FxRateScheduler::run_loop(std::stop_token stop) {
  double delay = start_delay_;
  while (!wait_(delay, stop)) {
    trigger_tick();
    delay = tick_;
  }
}

utils::DateTime FxRateScheduler::last_publication(const utils::DateTime& now) {
  utils::DateTime cutoff = now;
  cutoff.hour = PUBLISH_HOUR;
  cutoff.minute = PUBLISH_MINUTE;
  cutoff.second = 0;
  cutoff.microsecond = 0;
  std::chrono::sys_days day(std::chrono::year_month_day(
      std::chrono::year(now.year), std::chrono::month(static_cast<unsigned>(now.month)),
      std::chrono::day(static_cast<unsigned>(now.day))));
  // The comparison is strict, so exactly 16:30:00 already counts as that day's publication. Monday
  // 10:00 steps back to Sunday, and the loop below goes on to Friday 16:30. Working on sys_days
  // carries the steps across month and year ends.
  if (clock_fields(now) < clock_fields(cutoff)) day -= std::chrono::days(1);
  while (std::chrono::weekday(day) == std::chrono::Saturday ||
         std::chrono::weekday(day) == std::chrono::Sunday) {
    day -= std::chrono::days(1);
  }
  return with_date(cutoff, day);
}

json FxRateScheduler::trigger_tick() {
  try {
    json settings = settings_ ? settings_() : json();
    if (!settings.is_object()) settings = json::object();
    // Updating is on unless switched off: a missing provider, an answer that is not an object and
    // an absent key all count as true.
    if (!utils::truthy(settings.value("auto_update", json(true)))) {
      return {{"ok", true}, {"skipped", "disabled"}};
    }
    const std::string last =
        service_.storage().get_sync_state(std::string(fx_rate_service::STATE_LAST_REFRESH), "");
    const std::string published = utils::isoformat(last_publication(now_()));
    // ISO texts put the larger units first, so comparing them as text follows time: a refresh at
    // 17:05 sorts after the same day's 16:30 and is done, one at 09:00 is not. An empty value
    // means no refresh is recorded and leads to one.
    if (!last.empty() && last >= published) return {{"ok", true}, {"skipped", "done"}};
    return service_.refresh();
  } catch (const std::exception& error) {
    logger()->error("FxRateScheduler tick failed: {}", error.what());
    return {{"ok", false}, {"error", error.what()}};
  }
}

}  // namespace qv::services
