// One desktop instance per application data folder, so that two copies never fork the record
// chain: an flock on a lock file in the data folder, and a local socket on which the running
// instance takes the request to raise its window from a process of the same user.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::utils::single_instance {

// Stem of the lock and socket names.
inline constexpr std::string_view MUTEX_NAME = "Quorvanta.Divuvaz";
// Marks a process started by the program's own relaunch, in any position among the arguments.
inline constexpr std::string_view RELAUNCH_FLAG = "--relaunch";
// How long a relaunched process waits for its parent to release the lock.
inline constexpr int RELAUNCH_WAIT_MS = 30000;
// Title prefixes of the program's main window (the version follows) and login window.
inline constexpr std::array<std::string_view, 2> WINDOW_TITLE_PREFIXES = {"Quorvanta Divuvaz v",
                                                                          "Quorvanta \u2014 Login"};
// The one request the running instance answers, and how long a second start waits for it.
inline constexpr std::string_view RAISE_COMMAND = "raise";
inline constexpr int RAISE_REPLY_TIMEOUT_MS = 3000;
// The notice when the language's texts cannot be loaded.
inline constexpr std::string_view FALLBACK_NOTICE_TITLE = "Quorvanta";
inline constexpr std::string_view FALLBACK_NOTICE_BODY = "Quorvanta ya está abierto.";

// Raises this instance's window (restoring it when minimised); true when a window was shown.
// Called on the guard's own thread, so the window layer marshals it to its main loop.
using RaiseHandler = std::function<bool()>;

// Where the lock of `data_dir` lives: the lock file lock_file(data_dir / name, ".lock"), in the
// data folder (created when missing) like every other lock of the store, whatever the runtime
// folder or the name the folder is reached by; and the name of the socket on which its holder
// answers, an abstract local socket named after the lock file's identity (its device and inode).
// Throws std::invalid_argument for a name that is no plain file name, std::system_error when
// the lock file cannot be made.
struct InstancePaths {
  std::filesystem::path lock_file;
  std::string socket;  // the abstract name, without its leading NUL byte
};
InstancePaths instance_paths(const std::filesystem::path& data_dir,
                             std::string_view name = MUTEX_NAME);

// Ownership of the lock of one data folder, answering raise requests from the same user while
// it lives. The operating system releases the lock when the process ends, also on a crash.
class InstanceLock {
 public:
  // Waits up to `wait_ms` (0: one attempt) for the lock; nullptr when another process or
  // another InstanceLock still holds it. Throws when the lock file cannot be used.
  static std::unique_ptr<InstanceLock> try_lock(const std::filesystem::path& data_dir, int wait_ms,
                                                std::string_view name = MUTEX_NAME);

  // Stops answering, removes the socket and releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Until a handler is set, raise requests are answered "no window".
  void set_raise_handler(RaiseHandler handler);

 private:
  struct State;
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Makes this process the running instance for `data_dir`. True when it owns the lock now or
// already did (then without trying again), and also when the guard cannot work (logged: it never
// keeps the user from their data); false when another instance holds it after `wait_ms`. A lock
// file that is no regular file of this user is thrown (UnusableLockFile), never taken for no
// guard.
bool acquire(const std::filesystem::path& data_dir, int wait_ms = 0,
             std::string_view name = MUTEX_NAME);

// The raise handler of this process's instance, kept for an instance acquired later.
void set_raise_handler(RaiseHandler handler);

// Asks the instance running on `data_dir` to raise its window; true when it answered that it
// did. False when none answers in time or it has no window yet (failures are logged).
bool focus_existing(const std::filesystem::path& data_dir, std::string_view name = MUTEX_NAME,
                    int reply_timeout_ms = RAISE_REPLY_TIMEOUT_MS);

// Whether `title` is one of the program's own windows: non-empty and beginning with one of
// WINDOW_TITLE_PREFIXES, case-sensitively. The rule by which the window layer picks the window
// its raise handler shows.
bool is_quorvanta_title(std::string_view title);

// Whether RELAUNCH_FLAG stands anywhere among the command-line arguments.
bool is_relaunch(const std::vector<std::string>& args);

struct Notice {
  std::string title;
  std::string body;
};

// Where the notice texts come from: the `language` setting (normalised), and the
// already_running_title / already_running_body strings of a language. The program's own
// source is config::already_running_notice_source.
struct NoticeSource {
  std::function<std::string()> language;
  std::function<Notice(const std::string& language)> texts;
};

// The notice texts; Spanish when the language cannot be read, the fallback texts when the
// strings cannot be loaded (each failure logged).
Notice already_running_notice(const NoticeSource& source);

// Shows a notice to the user.
using NoticeDisplay = std::function<void(const Notice& notice)>;

// The display while no window toolkit is there: the log and standard error.
void print_notice(const Notice& notice);

// Shows the notice through `display`; a failure is logged and swallowed.
void notify_already_running(const std::string& title, const std::string& body,
                            const NoticeDisplay& display = print_notice);

}  // namespace qv::utils::single_instance
