// The confirmation broker: an agent's act with legal weight is parked as a pending action, the
// page is asked for the user's approval (mcp:confirm), and the action runs once, on a thread of
// its own, when approved; or at once under automatic approval. An identical request from the
// same token while the first is open gets the open action back.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp {

inline constexpr double WAIT_SECONDS = 45.0;
inline constexpr double TTL_SECONDS = 600.0;
inline constexpr double KEEP_FINISHED_SECONDS = 3600.0;
// How long shutdown waits for actions that are still running.
inline constexpr double SHUTDOWN_WAIT_SECONDS = 30.0;
// Actions one token may have waiting for the user at once.
inline constexpr std::size_t MAX_PENDING_PER_TOKEN = 8;

inline constexpr const char* PENDING = "pending";
inline constexpr const char* EXECUTING = "executing";
inline constexpr const char* DONE = "done";
inline constexpr const char* FAILED = "failed";
inline constexpr const char* DECLINED = "declined";
inline constexpr const char* EXPIRED = "expired";

// SHA-256 over [token_id, tool, args] written with sorted keys: equal for equal requests
// whatever the key order of their arguments.
std::string fingerprint(const std::string& token_id, const std::string& tool, const json& args);

class ConfirmationBroker;

// A token asked for one more approval than MAX_PENDING_PER_TOKEN allows.
class TooManyPending : public std::runtime_error {
 public:
  TooManyPending() : std::runtime_error("too_many_pending_confirmations") {}
};

// One parked or running action. The fixed fields never change; state, result and finished are
// guarded by the action's own mutex and change only while the broker's lock is held too.
class PendingAction {
 public:
  std::string id;
  json token;
  std::string tool;
  json args;
  json summary;
  std::function<json()> execute;
  std::string fingerprint;
  double created = 0;
  bool auto_approved = false;

  std::string state() const;
  // The stored result, null until the action finished.
  json result() const;
  std::optional<double> finished() const;
  bool is_done() const;
  // The state for the audit row: the state itself, or "auto" / "auto_failed".
  std::string audit_state() const;
  // The page's view: id, tool, token_label, token_role, summary, state, auto, created, expires.
  json public_view() const;

 private:
  friend class ConfirmationBroker;
  void settle(const std::string& state, json result, double finished);

  mutable std::mutex mutex_;  // guards state_, result_, finished_, done_
  mutable std::condition_variable_any done_cv_;
  std::string state_ = PENDING;
  json result_;
  std::optional<double> finished_;
  bool done_ = false;
};

using ActionPtr = std::shared_ptr<PendingAction>;

class ConfirmationBroker {
 public:
  using Emit = std::function<void(const std::string& channel, const json& payload)>;
  using OnFinish = std::function<void(const PendingAction&)>;

  ConfirmationBroker(Emit emit, std::function<bool()> ui_available, double ttl = TTL_SECONDS,
                     OnFinish on_finish = nullptr);
  // Joins the expiry thread and every action thread.
  ~ConfirmationBroker();
  ConfirmationBroker(const ConfirmationBroker&) = delete;
  ConfirmationBroker& operator=(const ConfirmationBroker&) = delete;

  // Null when approval is needed and no window can ask; throws TooManyPending when the token
  // already has MAX_PENDING_PER_TOKEN actions waiting for the user (an identical request still
  // gets its open action back).
  ActionPtr submit(const json& token, const std::string& tool, const json& args,
                   const json& summary, std::function<json()> execute, bool auto_approved = false);
  // Whether the action finished within `seconds` (negative: at once); a stop request ends the
  // wait early.
  static bool wait(const PendingAction& action, double seconds, std::stop_token stop = {});
  // The action when it exists and `token_id` asked for it.
  ActionPtr status(const std::string& action_id, const std::string& token_id);
  ActionPtr get(const std::string& action_id);
  // Public views of the actions awaiting the user, in submission order.
  json pending();
  json resolve(const std::string& action_id, bool approved);
  // At program exit: every pending action expires, and running ones get up to `wait_seconds`
  // to finish.
  void shutdown(double wait_seconds = SHUTDOWN_WAIT_SECONDS);

 private:
  void run(const ActionPtr& action);
  void start_run(const ActionPtr& action);
  void finish(PendingAction& action);
  void expire_due();
  void expiry_loop(std::stop_token stop);
  void sweep_locked();
  void safe_emit(const std::string& channel, const json& payload);

  Emit emit_;
  std::function<bool()> ui_available_;
  double ttl_;
  OnFinish on_finish_;

  std::mutex lock_;  // guards actions_, order_, runs_ and every change of an action's state
  std::condition_variable_any expiry_cv_;
  bool wake_expiry_ = false;      // an action was parked since the expiry thread last looked
  std::vector<ActionPtr> order_;  // submission order
  struct Run {
    ActionPtr action;
    std::thread thread;
  };
  std::list<Run> runs_;  // action threads, joined once finished
  std::jthread expiry_thread_;
};

}  // namespace qv::mcp
