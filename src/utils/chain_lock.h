// The lock around every chained record of one database (read the head, hash, insert): exclusive
// against the process's other threads and against other processes on the same database file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qv::utils {

inline constexpr std::string_view LOCK_SUFFIX = ".chain.lock";
// How long acquiring may wait for another process, and the longest pause between two attempts.
inline constexpr std::chrono::duration<double> TIMEOUT_S{60.0};
inline constexpr std::chrono::duration<double> POLL_S{0.05};

// Between processes the lock is a pair of one-byte open file description locks (F_OFD_SETLK) on
// the lock file: the holder write-locks HOLD_BYTE; a process that found it held read-locks
// WAIT_BYTE on a descriptor of its own until it holds it. A wait wakes when the file is closed
// anywhere (a hold or a wait ends, a process dies), and at the latest every `poll`.
inline constexpr int HOLD_BYTE = 0;
inline constexpr int WAIT_BYTE = 1;

// Another process kept the lock for the whole time-out.
class ChainLockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock file of a database: lock_file(db_path, LOCK_SUFFIX), so that every name of one
// database takes one lock. None for what is not a file (an empty path, ":memory:", an SQLite
// "file:" URI).
std::optional<std::filesystem::path> chain_lock_file(const std::filesystem::path& db_path);

namespace chain_lock_detail {
struct Entry;
}

// A scoped hold of the chains of one database. Re-entrant for the thread that holds it; the
// process's other threads take their turns in the order they asked, without a time limit; another
// process is waited for at most `timeout`, then ChainLockTimeout. The file lock is released at
// the end of every hold, and a process whose hold ends while another process waits leaves the
// lock to that process (for at most `poll`) before it takes it again. Paths that are not files
// share one process-wide lock and touch no file. A lock file that is no regular file of this user
// (a FIFO, a folder, a link) is refused with UnusableLockFile (utils/lock_identity); one that
// cannot be opened otherwise makes the hold per-process only (logged). A hold is released by the
// thread that took it.
class ChainLock {
 public:
  explicit ChainLock(const std::filesystem::path& db_path,
                     std::chrono::duration<double> timeout = TIMEOUT_S,
                     std::chrono::duration<double> poll = POLL_S);
  ~ChainLock();
  ChainLock(const ChainLock&) = delete;
  ChainLock& operator=(const ChainLock&) = delete;

 private:
  chain_lock_detail::Entry* entry_;
};

// auto hold = chain_lock(db_path);
inline ChainLock chain_lock(const std::filesystem::path& db_path,
                            std::chrono::duration<double> timeout = TIMEOUT_S,
                            std::chrono::duration<double> poll = POLL_S) {
  return ChainLock(db_path, timeout, poll);
}

}  // namespace qv::utils
