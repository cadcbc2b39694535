#include "utils/chain_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::utils {

namespace chain_lock_detail {

// One per key, never removed.
struct Entry {
  std::optional<std::filesystem::path> lock_path;
  std::recursive_mutex rlock;
  int depth = 0;  // guarded by rlock
  UniqueFd fd;    // guarded by rlock; open only while depth > 0
};

}  // namespace chain_lock_detail

namespace {

using chain_lock_detail::Entry;

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

Entry& entry_for(const std::filesystem::path& db_path) {
  struct Registry {
    std::mutex guard;  // held only for one lookup-or-insert
    std::map<std::optional<std::string>, std::unique_ptr<Entry>> entries;  // guarded by guard
  };
  static Registry registry;

  // Keyed by the lock file, which names the normalised database path one to one.
  std::optional<std::filesystem::path> lock_path = chain_lock_file(db_path);
  std::optional<std::string> key;
  if (lock_path) key = lock_path->native();
  std::lock_guard lock(registry.guard);
  std::unique_ptr<Entry>& slot = registry.entries[key];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->lock_path = std::move(lock_path);
  }
  return *slot;
}

bool try_os_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The descriptor holding the lock, or none when the lock file cannot be opened.
UniqueFd open_os_lock(const std::filesystem::path& lock_path, std::chrono::duration<double> timeout,
                      std::chrono::duration<double> poll) {
  // No links: the lock file is never a way to create or open a file elsewhere.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int error = errno;
    get_logger("utils.chain_lock")
        ->warn("Cannot create {}; chain lock is per-process only ({})", lock_path.string(),
               error_text(error));
    return fd;
  }
  const auto start = std::chrono::steady_clock::now();
  while (!try_os_lock(fd.get())) {
    if (std::chrono::steady_clock::now() - start >= timeout) {
      throw ChainLockTimeout("Another Quorvanta process holds " + lock_path.string());
    }
    std::this_thread::sleep_for(poll);
  }
  return fd;
}

}  // namespace

std::optional<std::filesystem::path> chain_lock_file(const std::filesystem::path& db_path) {
  const std::string& text = db_path.native();
  if (text.empty() || text == ":memory:" || text.starts_with("file:")) return std::nullopt;
  // Lexical only: links are not followed.
  std::filesystem::path normal = std::filesystem::absolute(db_path).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.native() + std::string(LOCK_SUFFIX);
}

ChainLock::ChainLock(const std::filesystem::path& db_path, std::chrono::duration<double> timeout,
                     std::chrono::duration<double> poll)
    : entry_(&entry_for(db_path)) {
  std::unique_lock hold(entry_->rlock);
  if (entry_->depth == 0 && entry_->lock_path) {
    entry_->fd = open_os_lock(*entry_->lock_path, timeout, poll);
  }
  ++entry_->depth;
  hold.release();
}

ChainLock::~ChainLock() {
  if (--entry_->depth == 0 && entry_->fd.valid()) {
    if (::flock(entry_->fd.get(), LOCK_UN) != 0) {
      const int error = errno;
      get_logger("utils.chain_lock")->warn("Chain lock unlock failed ({})", error_text(error));
    }
    entry_->fd.reset();
  }
  entry_->rlock.unlock();
}

}  // namespace qv::utils
