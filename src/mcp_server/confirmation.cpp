/*
 * Holds an agent's action until the user answers, runs it on a thread of its own and keeps the
 * outcome for a while. submit() parks the action or, when already approved, starts it at once;
 * resolve(), expire_due() and shutdown() move a pending action on under lock_, so only one of them
 * can win. Each ending goes through settle() and then finish(), which tells the page and the hook
 * before it wakes wait(). Take lock_ before an action's own mutex, never after, and call finish()
 * with lock_ released.
 */
#include "mcp_server/confirmation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "mcp_server/settings.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"

namespace qv::mcp {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server.confirmation"); }

// The only result fields sent to the page after an automatic run; the full result stays in the
// action.
constexpr std::array<const char*, 8> NOTICE_KEYS = {"ok",
                                                    "reason",
                                                    "number",
                                                    "invoice_number",
                                                    "full_invoice_number",
                                                    "invoice_id",
                                                    "annulment_id",
                                                    "rectificativa_number"};

// Wall-clock time, which may jump when the clock is changed; shutdown() measures its wait on the
// steady clock instead.
double epoch_now() {
  return std::chrono::duration<double>(utils::now_utc().time_since_epoch()).count();
}

bool is_final(const std::string& state) {
  return state == DONE || state == FAILED || state == DECLINED || state == EXPIRED;
}

std::string text_field(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

json failure(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace

// Sorted keys make {"a":1,"b":2} and {"b":2,"a":1} the same call. Hashing an array keeps the parts
// apart, so "ab" with "c" differs from "a" with "bc".
std::string fingerprint(const std::string& token_id, const std::string& tool, const json& args) {
  const json triple = json::array({token_id, tool, args});
  return utils::sha256_hex(utils::dump_json(triple, {.sort_keys = true}));
}

// The getters each lock and copy separately, so two calls in a row may straddle a change.
std::string PendingAction::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

json PendingAction::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<double> PendingAction::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// Turns true later than the state becomes final: between the two, finish() is still telling the
// page and the hook.
bool PendingAction::is_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// An automatic action reads "auto" while running or done and "auto_failed" otherwise; one the user
// was asked about keeps its plain state.
std::string PendingAction::audit_state() const {
  std::string current = state();
  if (!auto_approved) return current;
  return current == DONE || current == EXECUTING ? "auto" : "auto_failed";
}

// Must not be called with mutex_ held, since state() locks it and the mutex is not recursive. The
// arguments and the result are left out.
json PendingAction::public_view() const {
  return {{"id", id},
          {"tool", tool},
          {"token_label", text_field(token, "label")},
          {"token_role", text_field(token, "role")},
          {"summary", summary},
          {"state", state()},
          {"auto", auto_approved},
          {"created", created},
          {"expires", created + TTL_SECONDS}};
}

// Callers hold lock_. It wakes nobody: finish() must follow, or waiters sleep until their time
// runs out.
void PendingAction::settle(const std::string& state, json result, double finished) {
  std::lock_guard lock(mutex_);
  state_ = state;
  result_ = std::move(result);
  finished_ = finished;
}

ConfirmationBroker::ConfirmationBroker(Emit emit, std::function<bool()> ui_available, double ttl,
                                       OnFinish on_finish)
    : emit_(std::move(emit)),
      ui_available_(std::move(ui_available)),
      ttl_(ttl),
      on_finish_(std::move(on_finish)) {
  // Started in the body, once the members the thread reads have been built.
  expiry_thread_ = std::jthread([this](std::stop_token stop) { expiry_loop(stop); });
}

ConfirmationBroker::~ConfirmationBroker() {
  expiry_thread_.request_stop();
  if (expiry_thread_.joinable()) expiry_thread_.join();
  std::list<Run> runs;
  {
    std::lock_guard lock(lock_);
    // The list is taken out so that the joins happen without lock_, which run() needs to settle
    // its action. A join waits as long as the action takes.
    runs.swap(runs_);
  }
  for (Run& run : runs) {
    if (run.thread.joinable()) run.thread.join();
  }
}

ActionPtr ConfirmationBroker::submit(const json& token, const std::string& tool, const json& args,
                                     const json& summary, std::function<json()> execute,
                                     bool auto_approved) {
  // A null answer means no page is there to ask; an action approved beforehand does not need one.
  if (!auto_approved && !ui_available_()) return nullptr;
  const std::string token_id = text_field(token, "id");
  const std::string print = fingerprint(token_id, tool, args);
  auto action = std::make_shared<PendingAction>();
  {
    std::lock_guard lock(lock_);
    sweep_locked();
    std::size_t waiting = 0;
    for (const ActionPtr& open : order_) {
      const std::string state = open->state();
      // A repeated call gets the action already open, so a retry neither asks nor runs twice. The
      // limit is tested after the loop, so a retry is served even when the token is at its limit.
      // Search and insertion share one hold of lock_, so two equal calls at once cannot both be
      // added.
      if (open->fingerprint == print && (state == PENDING || state == EXECUTING)) return open;
      if (state == PENDING && text_field(open->token, "id") == token_id) ++waiting;
    }
    if (!auto_approved && waiting >= MAX_PENDING_PER_TOKEN) throw TooManyPending();
    action->id = random_hex(8);
    action->token = token;
    action->tool = tool;
    action->args = args;
    action->summary = summary;
    action->execute = std::move(execute);
    action->fingerprint = print;
    action->created = epoch_now();
    action->auto_approved = auto_approved;
    // Written without the action's mutex because no other thread can reach the action before
    // push_back.
    action->state_ = auto_approved ? EXECUTING : PENDING;
    order_.push_back(action);
  }
  if (auto_approved) {
    // Called after the block above because start_run() takes lock_ itself.
    start_run(action);
  } else {
    {
      std::lock_guard lock(lock_);
      // Set under lock_, so the expiry thread cannot miss it between working out its sleep and
      // starting to wait.
      wake_expiry_ = true;
    }
    expiry_cv_.notify_all();
    safe_emit("mcp:confirm", action->public_view());
  }
  return action;
}

// False means not finished yet, not failed. A negative time counts as zero and just checks, and a
// stop request ends the wait early.
bool ConfirmationBroker::wait(const PendingAction& action, double seconds, std::stop_token stop) {
  std::unique_lock lock(action.mutex_);
  auto span = std::chrono::duration<double>(std::max(seconds, 0.0));
  action.done_cv_.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(span),
                           [&action] { return action.done_; });
  return action.done_;
}

// Another token's action gets the same null as an unknown id. An empty owner is refused too, or an
// action without a token id would match an empty token_id.
ActionPtr ConfirmationBroker::status(const std::string& action_id, const std::string& token_id) {
  ActionPtr found = get(action_id);
  if (!found) return nullptr;
  const std::string owner = text_field(found->token, "id");
  if (owner.empty() || owner != token_id) return nullptr;
  return found;
}

ActionPtr ConfirmationBroker::get(const std::string& action_id) {
  std::lock_guard lock(lock_);
  for (const ActionPtr& action : order_) {
    if (action->id == action_id) return action;
  }
  return nullptr;
}

json ConfirmationBroker::pending() {
  std::lock_guard lock(lock_);
  sweep_locked();
  json views = json::array();
  for (const ActionPtr& action : order_) {
    if (action->state() == PENDING) views.push_back(action->public_view());
  }
  return views;
}

json ConfirmationBroker::resolve(const std::string& action_id, bool approved) {
  ActionPtr action;
  {
    std::lock_guard lock(lock_);
    for (const ActionPtr& candidate : order_) {
      if (candidate->id == action_id) action = candidate;
    }
    if (!action) return failure("not_found");
    std::string state = action->state();
    if (state != PENDING) {
      json refused = failure("already_resolved");
      refused["state"] = state;
      return refused;
    }
    if (approved) {
      std::lock_guard hold(action->mutex_);
      // Leaving PENDING while lock_ is held keeps expire_due() and a second answer off the action
      // before its thread starts.
      action->state_ = EXECUTING;
    } else {
      // State, result and finished change together, so no reader sees "declined" without them.
      action->settle(DECLINED, failure("user_declined"), epoch_now());
    }
  }
  if (approved) {
    start_run(action);
    return {{"ok", true}, {"state", EXECUTING}};
  }
  finish(*action);
  return {{"ok", true}, {"state", DECLINED}};
}

void ConfirmationBroker::shutdown(double wait_seconds) {
  std::vector<ActionPtr> expired;
  std::vector<ActionPtr> running;
  {
    std::lock_guard lock(lock_);
    for (const ActionPtr& action : order_) {
      std::string state = action->state();
      if (state == PENDING) {
        action->settle(EXPIRED, failure("confirmation_expired"), epoch_now());
        expired.push_back(action);
      } else if (state == EXECUTING) {
        running.push_back(action);
      }
    }
  }
  for (const ActionPtr& action : expired) finish(*action);
  // One deadline for all: with 5 seconds allowed and 3 spent on the first action, the second gets
  // 2. Once it has passed, each remaining action is only checked. Those still running are logged,
  // not stopped.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait_seconds));
  for (const ActionPtr& action : running) {
    double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (!wait(*action, left)) {
      logger()->warn("MCP action {} ({}) still running at shutdown", action->id, action->tool);
    }
  }
}

void ConfirmationBroker::start_run(const ActionPtr& action) {
  // Threads of actions that have finished are joined as new ones start, outside the lock.
  std::list<Run> finished;
  {
    std::lock_guard lock(lock_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // Taken before the splice, which moves the node to the other list and `it` with it.
      auto next = std::next(it);
      if (it->action->is_done()) finished.splice(finished.end(), runs_, it);
      it = next;
    }
    // The new thread may start at once but cannot settle its action until lock_ is released, by
    // which time its entry is in runs_.
    runs_.push_back({action, std::thread([this, action] { run(action); })});
  }
  // These joins are short: done_ is set at the end of finish(), with only the notification left to
  // do.
  for (Run& run : finished) run.thread.join();
}

void ConfirmationBroker::run(const ActionPtr& action) {
  json result;
  std::string state;
  try {
    result = action->execute ? action->execute() : json();
    // A missing function or a result that is no object ends as FAILED, because the empty object
    // has no "ok".
    if (!result.is_object()) result = json::object();
    state = utils::truthy(result.value("ok", json(false))) ? DONE : FAILED;
  } catch (const std::exception& e) {
    logger()->error("MCP confirmed action {} failed: {}", action->tool, e.what());
    result = {{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
    state = FAILED;
  }
  {
    std::lock_guard lock(lock_);
    action->settle(state, std::move(result), epoch_now());
  }
  finish(*action);
}

void ConfirmationBroker::finish(PendingAction& action) {
  // The outcome is told and audited before anyone waiting on the action wakes, so that a waiter
  // finds it recorded.
  if (action.auto_approved) {
    json payload = action.public_view();
    json result = action.result();
    json notice = json::object();
    for (const char* key : NOTICE_KEYS) {
      if (result.is_object() && result.contains(key)) notice[key] = result[key];
    }
    payload["result"] = notice;
    safe_emit("mcp:auto", payload);
  } else {
    safe_emit("mcp:confirm:resolved", {{"id", action.id}, {"state", action.state()}});
  }
  if (on_finish_) {
    // A throwing hook must not get past this point, or done_ would stay false and the waiters
    // would not be woken.
    try {
      on_finish_(action);
    } catch (const std::exception& e) {
      logger()->debug("MCP on_finish hook failed: {}", e.what());
    }
  }
  {
    // Set under the mutex wait() uses, so a waiter between its check and its sleep cannot miss the
    // change.
    std::lock_guard lock(action.mutex_);
    action.done_ = true;
  }
  action.done_cv_.notify_all();
}

void ConfirmationBroker::expire_due() {
  std::vector<ActionPtr> expired;
  {
    std::lock_guard lock(lock_);
    const double now = epoch_now();
    for (const ActionPtr& action : order_) {
      // An action created at 100 with a ttl of 300 expires at 400 exactly, as the sum is then no
      // longer greater than now.
      if (action->state() != PENDING || action->created + ttl_ > now) continue;
      action->settle(EXPIRED, failure("confirmation_expired"), now);
      expired.push_back(action);
    }
  }
  // Finished outside lock_, so a slow page or hook does not hold up the broker, and one that calls
  // back into it does not deadlock.
  for (const ActionPtr& action : expired) finish(*action);
}

void ConfirmationBroker::expiry_loop(std::stop_token stop) {
  // One thread for every parked action: it wakes at the earliest expiry, or when an action is
  // parked, and at least once a second so that a changed clock is noticed.
  while (!stop.stop_requested()) {
    expire_due();
    std::unique_lock lock(lock_);
    // The sleep is capped at one second: an expiry 0.4 seconds away gives 0.4, one 30 seconds away
    // gives 1.
    double next = 1.0;
    const double now = epoch_now();
    for (const ActionPtr& action : order_) {
      if (action->state() == PENDING) next = std::min(next, action->created + ttl_ - now);
    }
    // Something came due since expire_due() ran, so go round again without sleeping.
    if (next <= 0) continue;
    expiry_cv_.wait_for(
        lock, stop,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(next)),
        [this] { return wake_expiry_; });
    wake_expiry_ = false;
  }
}

// Needs lock_ held. Drops only actions that ended more than KEEP_FINISHED_SECONDS ago; a caller
// still holding the shared pointer keeps its action alive.
void ConfirmationBroker::sweep_locked() {
  const double now = epoch_now();
  std::erase_if(order_, [now](const ActionPtr& action) {
    std::optional<double> finished = action->finished();
    return is_final(action->state()) && finished && now - *finished > KEEP_FINISHED_SECONDS;
  });
}

// A failing page sink is logged and swallowed, so finish() still reaches the hook and the waiters.
void ConfirmationBroker::safe_emit(const std::string& channel, const json& payload) {
  try {
    emit_(channel, payload);
  } catch (const std::exception& e) {
    logger()->debug("MCP confirm emit failed: {}", e.what());
  }
}

}  // namespace qv::mcp
