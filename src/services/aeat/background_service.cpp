// The submission queue's life: the periodic loop, requested runs on one owned worker, the
// manual trigger, the run lock and the status snapshot.
#include "services/aeat/background_service.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/clock.h"
#include "utils/datetime.h"
#include "utils/json_values.h"
#include "utils/logging.h"
#include "utils/network.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.background_service"); }

// The machine's local wall-clock time, without zone, as the status shows it.
json time_json(const std::optional<std::chrono::system_clock::time_point>& value) {
  return value ? json(utils::isoformat(utils::local_datetime(*value))) : json(nullptr);
}

}  // namespace

// The connection check and the settings are callables, so each use asks afresh instead of keeping
// the state found at construction. wait_before_send is left empty.
QueueEnvironment default_queue_environment() {
  return {.endpoints = default_aeat_endpoints(),
          .is_online = [](double timeout) { return utils::is_online(timeout); },
          .verifactu_config = [] { return config::get_verifactu_config(); },
          .wait_before_send = {}};
}

// No thread starts here: the periodic loop begins in start() and the worker at the first requested
// run. The storage is held by reference and used from those threads, so it must outlive this
// object.
BackgroundService::BackgroundService(StorageService& storage_service, std::string cert_path,
                                     std::string cert_password, bool use_production,
                                     int retry_interval, StatusCallback on_status_change,
                                     AcceptedCallback on_invoice_accepted,
                                     QueueEnvironment environment)
    : storage_service_(storage_service),
      environment_(std::move(environment)),
      retry_interval_(retry_interval),
      on_status_change_(std::move(on_status_change)),
      on_invoice_accepted_(std::move(on_invoice_accepted)),
      cert_path_(std::move(cert_path)),
      cert_password_(std::move(cert_password)),
      use_production_(use_production) {}

BackgroundService::~BackgroundService() {
  {
    std::lock_guard lock(shutdown_mutex_);
    shutting_down_ = true;
  }
  shutdown_cv_.notify_all();
  {
    // The worker tests shutting_down_ under request_mutex_. Taking that mutex after the flag is
    // set means the worker either sees the flag or is already waiting when the notice comes;
    // without it the notice could fall between its test and its wait.
    std::lock_guard lock(request_mutex_);
    request_cv_.notify_all();
  }
  // This lock ends with the destructor's body, before the members are destroyed. That order
  // matters, because a loop thread needs loop_mutex_ to finish and the join would otherwise never
  // return.
  std::lock_guard lock(loop_mutex_);
  if (loop_.joinable()) loop_.request_stop();
  loop_cv_.notify_all();
  // jthread members join as they are destroyed.
}

std::optional<std::string> BackgroundService::last_error() const {
  std::lock_guard lock(fields_mutex_);
  return last_error_;
}

void BackgroundService::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(fields_mutex_);
  last_error_ = std::move(text);
}

void BackgroundService::notify_status_change(const std::string& status) const {
  if (!on_status_change_) return;
  // A callback that throws is logged and goes no further, so it cannot undo a start or stop that
  // has already taken effect.
  try {
    on_status_change_(status, json::object());
  } catch (const std::exception& error) {
    logger()->error("Error in status change callback: {}", error.what());
  }
}

bool BackgroundService::start() {
  if (is_running_) return false;
  if (!has_any_certificate()) {
    logger()->warn("Cannot start background service: certificate not configured");
    return false;
  }
  {
    std::lock_guard lock(loop_mutex_);
    // The test at the top is only a quick way out. This exchange decides between two callers that
    // both passed it, so one loop is started.
    if (is_running_.exchange(true)) return false;
    // A loop that outlasted the wait in stop() may still be busy. Assigning over its jthread would
    // join it here and block the caller, so it is moved aside first.
    if (loop_.joinable()) retired_loops_.push_back(std::move(loop_));
    // Loops that ended since are joined now, so the list never grows past the one still running.
    std::erase_if(retired_loops_, [](std::jthread& thread) { return !thread.joinable(); });
    {
      std::lock_guard fields(fields_mutex_);
      next_run_time_ = utils::now_utc() + std::chrono::seconds(retry_interval_);
    }
    loop_done_ = std::make_shared<std::atomic<bool>>(false);
    // The thread keeps its own copy of the done flag. A slow earlier loop then marks its own flag
    // when it ends and not that of the loop that replaced it.
    loop_ = std::jthread([this, done = loop_done_](std::stop_token stop) {
      run_loop(stop);
      {
        std::lock_guard inner(loop_mutex_);
        *done = true;
      }
      loop_cv_.notify_all();
    });
  }
  logger()->info("Background service started");
  notify_status_change("started");
  return true;
}

void BackgroundService::stop() {
  if (!is_running_) return;
  {
    std::unique_lock lock(loop_mutex_);
    is_running_ = false;
    loop_.request_stop();
    loop_cv_.notify_all();
    // The flag is copied because the wait releases loop_mutex_, and a start() in that gap would
    // put a new flag in loop_done_.
    const auto done = loop_done_;
    // The wait is bounded: if a queue run takes longer than STOP_WAIT, stop() returns anyway and
    // the thread ends after that run.
    loop_cv_.wait_for(lock, STOP_WAIT, [&] { return done == nullptr || *done; });
  }
  logger()->info("Background service stopped");
  notify_status_change("stopped");
}

void BackgroundService::run_loop(std::stop_token stop) {
  // start() set next_run_time_ for the first pass on its caller's reading of the clock; each
  // later pass sets it when the run before ends.
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(loop_mutex_);
      // The predicate is constantly false, so a stray wake-up does not shorten the interval; only
      // the timeout or a stop request ends the wait. The first pass also comes a full interval
      // after start().
      loop_cv_.wait_for(lock, stop, std::chrono::seconds(retry_interval_), [] { return false; });
      if (stop.stop_requested()) return;
    }
    try {
      process_pending_invoices();
    } catch (const std::exception& error) {
      // A failed run is logged and shown in the status, and the loop goes on to its next interval.
      logger()->error("Error in background processing: {}", error.what());
      set_last_error(error.what());
    }
    std::lock_guard lock(fields_mutex_);
    // The interval counts from the end of a run: with 300 seconds between runs and a run of 40,
    // the starts lie 340 seconds apart.
    next_run_time_ = utils::now_utc() + std::chrono::seconds(retry_interval_);
  }
}

bool BackgroundService::process_pending_invoices() {
  // process_pending_run is entered with run_mutex_ held, here and in the worker, so a periodic run
  // and a requested one cannot overlap.
  std::lock_guard lock(run_mutex_);
  return process_pending_run();
}

void BackgroundService::request_run() {
  if (has_any_certificate()) spawn_requested_run();
}

void BackgroundService::spawn_requested_run() {
  std::lock_guard lock(request_mutex_);
  // The request is a flag and not a count: three calls before the worker takes it up give one run.
  // The caller never waits for run_mutex_, so asking during a long run returns at once.
  if (run_requested_) return;
  run_requested_ = true;
  // The single worker is created at the first request and then waits for further ones until the
  // object is destroyed.
  if (!worker_.joinable()) worker_ = std::jthread([this] { requested_run_worker(); });
  request_cv_.notify_all();
}

void BackgroundService::requested_run_worker() {
  while (true) {
    {
      std::unique_lock lock(request_mutex_);
      request_cv_.wait(lock, [&] { return run_requested_ || shutting_down_; });
      // Shutdown is tested before the request, so a run that was asked for but not begun is
      // dropped.
      if (shutting_down_) return;
    }
    try {
      std::lock_guard run_lock(run_mutex_);
      {
        std::lock_guard lock(request_mutex_);
        // The flag is cleared only once run_mutex_ is held. Requests made while another run was
        // finishing are covered by the run about to start, while one made after this point sets
        // the flag again and gets a run of its own.
        run_requested_ = false;
      }
      process_pending_run();
    } catch (const std::exception& error) {
      logger()->error("Requested queue run failed: {}", error.what());
      set_last_error(error.what());
    }
  }
}

// True means that a run was requested, not that it has finished or succeeded. Unlike request_run,
// this tests the connection first, on the caller's thread, and reports why nothing was started.
bool BackgroundService::trigger_now() {
  if (!has_any_certificate()) {
    logger()->error("Cannot process: certificate not configured");
    return false;
  }
  if (!environment_.is_online(3.0)) {
    logger()->warn("Cannot process: no internet connection");
    set_last_error("No internet connection");
    notify_status_change("offline");
    return false;
  }
  spawn_requested_run();
  return true;
}

json BackgroundService::get_status() const {
  // Storage is queried before fields_mutex_ is taken, so a slow query does not hold up threads
  // that want to record an error or the next run time.
  const int64_t pending = storage_service_.get_pending_count();
  // A duplicate the agency holds of another record stays rejected with this status.
  json attention = json::array();
  for (const json& row : storage_service_.get_invoices_by_status("Incorrecto:3000")) {
    attention.push_back({{"invoice", utils::text_or_empty(row.value("invoice_series", json())) +
                                         utils::text_or_empty(row.value("invoice_number", json()))},
                         {"hash", row.value("hash_value", json(nullptr))}});
  }
  std::lock_guard lock(fields_mutex_);
  int64_t until_next = 0;
  if (is_running_ && next_run_time_) {
    const auto left = *next_run_time_ - utils::now_utc();
    // During a run the planned time has already passed, so the negative difference is raised to 0.
    // Parts of a second are cut: 42.9 gives 42. A stopped service reports 0 as well.
    until_next =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  }
  // last_error_ is read directly because last_error() would lock fields_mutex_ a second time on
  // this thread.
  return {{"is_running", is_running_.load()},
          {"pending_count", pending},
          {"last_run_time", time_json(last_run_time_)},
          {"next_run_time", time_json(next_run_time_)},
          {"time_until_next", until_next},
          {"success_count", success_count_.load()},
          {"error_count", error_count_.load()},
          {"last_error", last_error_ ? json(*last_error_) : json(nullptr)},
          {"chain_attention", std::move(attention)}};
}

}  // namespace qv::services
