#include "utils/chain_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::utils {

namespace chain_lock_detail {

// One per key, never removed.
struct Entry {
  std::mutex guard;  // held only to take or pass the turn
  std::condition_variable turn_passed;
  uint64_t next_ticket = 0;  // guarded by guard
  uint64_t serving = 0;      // guarded by guard
  std::thread::id owner;     // guarded by guard; the thread whose turn it is
  // Used by the owner only.
  // The name the outermost hold asked by: a lock file removed and made anew may have the
  // identity of an earlier one, whose name is gone.
  std::optional<std::filesystem::path> lock_path;
  int depth = 0;
  UniqueFd fd;         // open only while depth > 0
  bool yield = false;  // another process waited when the last hold ended
  // Made at the first wait for another process and kept: closing an inotify instance waits for
  // the kernel's grace period, which would lengthen the hold that follows the wait. A forked
  // child makes its own rather than share the parent's events.
  UniqueFd watcher;
  pid_t watcher_pid = 0;
  bool watch_failed = false;  // the warning that waits only poll has been logged
};

}  // namespace chain_lock_detail

namespace {

using chain_lock_detail::Entry;
using Clock = std::chrono::steady_clock;

auto logger() { return get_logger("utils.chain_lock"); }

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// No links: the lock file is never a way to create or open a file elsewhere; what is no regular
// file of this user is refused (UnusableLockFile), never taken for a lock.
UniqueFd open_lock(const std::filesystem::path& lock_path, int flags) {
  return UniqueFd(open_lock_file(lock_path, flags));
}

// The lock file's identity, so that each name of one lock file (a bind mount of the database's
// folder) shares one entry; its path while it cannot be made or examined.
std::string key_of(const std::filesystem::path& lock_path) {
  std::optional<FileIdentity> identity;
  struct stat info {};
  if (::lstat(lock_path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) identity = file_identity(lock_path);
  } else if (const UniqueFd made = open_lock(lock_path, O_RDONLY | O_CREAT); made.valid()) {
    identity = file_identity(made.get());
  }
  if (!identity) return "path " + lock_path.native();
  return "file " + std::to_string(identity->device) + ":" + std::to_string(identity->inode);
}

Entry& entry_for(const std::optional<std::filesystem::path>& lock_path) {
  struct Registry {
    std::mutex guard;  // held only for one lookup-or-insert
    std::map<std::optional<std::string>, std::unique_ptr<Entry>> entries;  // guarded by guard
  };
  static Registry registry;

  std::optional<std::string> key;
  if (lock_path) key = key_of(*lock_path);
  std::lock_guard lock(registry.guard);
  std::unique_ptr<Entry>& slot = registry.entries[key];
  if (!slot) slot = std::make_unique<Entry>();
  return *slot;
}

struct flock byte_lock(short type, int byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

bool try_lock_byte(int fd, short type, int byte) {
  struct flock lock = byte_lock(type, byte);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds a lock on `byte`.
bool locked_elsewhere(int fd, int byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Wakes a wait when the lock file is closed anywhere. Without a watch a wait lasts its limit.
class CloseWatch {
 public:
  explicit CloseWatch(Entry& entry) : entry_(entry) {
    if (!entry.watcher.valid() || entry.watcher_pid != ::getpid()) {
      entry.watcher.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      entry.watcher_pid = ::getpid();
    }
    if (entry.watcher.valid()) {
      watch_ = ::inotify_add_watch(entry.watcher.get(), entry.lock_path->c_str(),
                                   IN_CLOSE | IN_DONT_FOLLOW);
    }
    if (watch_ < 0) {
      const int error = errno;
      if (!entry.watch_failed) {
        entry.watch_failed = true;
        logger()->warn("Cannot watch {}; waits for it poll only ({})", entry.lock_path->string(),
                       error_text(error));
      }
      return;
    }
    // What an earlier wait left behind.
    drain();
  }
  ~CloseWatch() {
    if (watch_ >= 0) ::inotify_rm_watch(entry_.watcher.get(), watch_);
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  void wait(Clock::duration limit) {
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    if (watch_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      return;
    }
    pollfd ready{.fd = entry_.watcher.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, timeout) > 0) drain();
  }

 private:
  void drain() {
    char events[4096];
    while (::read(entry_.watcher.get(), events, sizeof events) > 0) {
    }
  }

  Entry& entry_;
  int watch_ = -1;
};

// Takes the file lock of `entry` for its owner: the descriptor holding it, or none when the lock
// file cannot be opened.
UniqueFd open_os_lock(Entry& entry, std::chrono::duration<double> timeout,
                      std::chrono::duration<double> poll) {
  const std::filesystem::path& lock_path = *entry.lock_path;
  UniqueFd fd = open_lock(lock_path, O_RDWR | O_CREAT);
  if (!fd.valid()) {
    const int error = errno;
    logger()->warn("Cannot create {}; chain lock is per-process only ({})", lock_path.string(),
                   error_text(error));
    return fd;
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  const auto pause = std::chrono::duration_cast<Clock::duration>(poll);
  std::optional<CloseWatch> watch;
  // Each wait checks again after the watch starts, so no close is missed.
  const auto wait_until = [&](Clock::time_point until) {
    if (!watch) {
      watch.emplace(entry);
    } else {
      watch->wait(std::min(until - Clock::now(), pause));
    }
  };

  // The process that waited when our last hold ended goes first: until it holds the lock, or
  // waits no more.
  if (std::exchange(entry.yield, false)) {
    const auto until = std::min(deadline, start + pause);
    while (Clock::now() < until && !locked_elsewhere(fd.get(), HOLD_BYTE) &&
           locked_elsewhere(fd.get(), WAIT_BYTE)) {
      wait_until(until);
    }
  }
  UniqueFd waiting;  // its lock on WAIT_BYTE tells the holder that this process waits
  while (!try_lock_byte(fd.get(), F_WRLCK, HOLD_BYTE)) {
    if (Clock::now() >= deadline) {
      throw ChainLockTimeout("Another Quorvanta process holds " + lock_path.string());
    }
    if (!waiting.valid()) {
      waiting = open_lock(lock_path, O_RDONLY);
      if (waiting.valid()) try_lock_byte(waiting.get(), F_RDLCK, WAIT_BYTE);
    }
    wait_until(deadline);
  }
  return fd;
}

// Ends the file lock held by `entry`'s owner, noting whether another process waits for it.
void release_os_lock(Entry& entry) {
  entry.yield = locked_elsewhere(entry.fd.get(), WAIT_BYTE);
  struct flock unlock = byte_lock(F_UNLCK, HOLD_BYTE);
  if (::fcntl(entry.fd.get(), F_OFD_SETLK, &unlock) != 0) {
    const int error = errno;
    logger()->warn("Chain lock unlock failed ({})", error_text(error));
  }
  // The close wakes the waiters.
  entry.fd.reset();
}

void pass_turn(Entry& entry) {
  {
    std::lock_guard lock(entry.guard);
    entry.owner = std::thread::id();
    ++entry.serving;
  }
  entry.turn_passed.notify_all();
}

}  // namespace

std::optional<std::filesystem::path> chain_lock_file(const std::filesystem::path& db_path) {
  const std::string& text = db_path.native();
  if (text.empty() || text == ":memory:" || text.starts_with("file:")) return std::nullopt;
  return lock_file(db_path, LOCK_SUFFIX);
}

ChainLock::ChainLock(const std::filesystem::path& db_path, std::chrono::duration<double> timeout,
                     std::chrono::duration<double> poll)
    : entry_(nullptr) {
  std::optional<std::filesystem::path> lock_path = chain_lock_file(db_path);
  entry_ = &entry_for(lock_path);
  {
    std::unique_lock lock(entry_->guard);
    if (entry_->owner == std::this_thread::get_id()) {
      ++entry_->depth;
      return;
    }
    const uint64_t ticket = entry_->next_ticket++;
    entry_->turn_passed.wait(lock, [&] { return entry_->serving == ticket; });
    entry_->owner = std::this_thread::get_id();
  }
  entry_->lock_path = std::move(lock_path);
  if (entry_->lock_path) {
    try {
      entry_->fd = open_os_lock(*entry_, timeout, poll);
    } catch (...) {
      pass_turn(*entry_);
      throw;
    }
  }
  entry_->depth = 1;
}

ChainLock::~ChainLock() {
  if (--entry_->depth > 0) return;
  if (entry_->fd.valid()) release_os_lock(*entry_);
  pass_turn(*entry_);
}

}  // namespace qv::utils
