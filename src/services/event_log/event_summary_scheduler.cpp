/*
 * Meters uptime by adding the monotonic time between ticks to a per-issuer total in storage, and
 * requests a summary when that total reaches PERIOD_SECONDS. start() launches a thread whose loop
 * pauses, then calls trigger_tick(), which wraps tick_once() and turns exceptions into an answer.
 * The total outlives a restart, while last_tick_ exists only in memory and is reset by start(), so
 * time spent stopped is not counted. tick_mutex_ serialises loop ticks with ticks requested by
 * callers; loop_mutex_ and loop_cv_ serve both the pause and the bounded wait in stop().
 */
#include "services/event_log/event_summary_scheduler.h"

#include <nlohmann/json.hpp>

#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.event_summary_scheduler"); }

}  // namespace

EventSummaryScheduler::EventSummaryScheduler(EventLogService& event_log_service,
                                             StorageService& storage_service,
                                             std::optional<int> tick_seconds,
                                             MonotonicClock monotonic)
    : event_log_(event_log_service),
      storage_(storage_service),
      tick_(tick_seconds && *tick_seconds != 0 ? *tick_seconds : TICK_SECONDS),
      monotonic_(monotonic ? std::move(monotonic)
                           : [] { return std::chrono::steady_clock::now(); }) {}

// thread_ is the last member declared, so it is destroyed, and thereby joined, before the mutexes
// and the condition variable its loop uses. Unlike stop(), that join has no time limit.
EventSummaryScheduler::~EventSummaryScheduler() {
  if (thread_.joinable()) thread_.request_stop();
}

bool EventSummaryScheduler::start() {
  // The exchange tests and sets in one step, so of two simultaneous callers only one goes on to
  // create a thread.
  if (is_running_.exchange(true)) return false;
  {
    std::lock_guard lock(tick_mutex_);
    last_tick_ = monotonic_();
  }
  // The earlier thread must be gone before loop_done_ is cleared; otherwise its closing loop_done_
  // = true could be taken for the end of the new loop.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  {
    std::lock_guard lock(loop_mutex_);
    loop_done_ = false;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    run_loop(stop);
    std::lock_guard lock(loop_mutex_);
    loop_done_ = true;
    loop_cv_.notify_all();
  });
  logger()->info("EventSummaryScheduler started (tick={}s)", tick_);
  return true;
}

void EventSummaryScheduler::stop() {
  if (!is_running_.exchange(false)) return;
  thread_.request_stop();
  {
    std::unique_lock lock(loop_mutex_);
    // When the wait times out, the thread is left to finish its tick and is joined by the next
    // start() or by the destructor.
    loop_cv_.wait_for(lock, STOP_WAIT, [&] { return loop_done_; });
  }
  logger()->info("EventSummaryScheduler stopped");
}

void EventSummaryScheduler::run_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(loop_mutex_);
      // The predicate is constantly false, so a notification cannot shorten the pause; only the
      // timeout or a stop request ends it. The first tick therefore comes one full interval after
      // the start.
      loop_cv_.wait_for(lock, stop, std::chrono::seconds(tick_), [] { return false; });
    }
    if (stop.stop_requested()) return;
    trigger_tick();
  }
}

json EventSummaryScheduler::trigger_tick() {
  try {
    return tick_once();
  } catch (const std::exception& error) {
    logger()->error("EventSummaryScheduler tick failed: {}", error.what());
    return {{"ok", false}, {"error", error.what()}};
  }
}

json EventSummaryScheduler::tick_once() {
  std::lock_guard lock(tick_mutex_);
  const auto now = monotonic_();
  if (!event_log_.local_mode_active()) {
    // Moving the mark on skipped ticks too keeps idle time from being credited to an issuer once
    // metering resumes.
    last_tick_ = now;
    return {{"ok", true}, {"skipped", "not_local_mode"}};
  }
  const std::string nif = event_log_.resolve_issuer_nif();
  if (nif.empty()) {
    last_tick_ = now;
    return {{"ok", true}, {"skipped", "no_active_issuer"}};
  }
  int64_t elapsed = 0;
  if (last_tick_) {
    elapsed = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - *last_tick_).count());
  }
  // The mark advances before the storage calls, so the next tick does not add this interval again
  // if one of them throws.
  last_tick_ = now;
  const json bookkeeping = storage_.get_uptime_bookkeeping(nif);
  int64_t accumulated = 0;
  if (bookkeeping.is_object()) {
    const json stored = bookkeeping.value("accumulated_seconds", json(0));
    accumulated = stored.is_number() ? stored.get<int64_t>() : 0;
  }
  accumulated += elapsed;
  const std::string last_tick_iso = utils::isoformat(utils::now_madrid());
  bool fired = false;
  // One tick takes off at most one period and keeps the remainder: 21570 stored plus 60 elapsed
  // makes 21630, which fires and leaves 30. A total of 45000 leaves 23400, enough to fire again at
  // the next tick.
  if (accumulated >= PERIOD_SECONDS) {
    try {
      event_log_.generate_periodic_summary("periodic_6h");
      fired = true;
      accumulated -= PERIOD_SECONDS;
    } catch (const std::exception& error) {
      logger()->error("generate_periodic_summary failed; retaining accumulator: {}", error.what());
    }
  }
  storage_.upsert_uptime_bookkeeping(nif, static_cast<double>(accumulated), last_tick_iso);
  return {{"ok", true},
          {"issuer_nif", nif},
          {"accumulated_seconds", accumulated},
          {"summary_fired", fired},
          {"elapsed_seconds", elapsed}};
}

}  // namespace qv::services
