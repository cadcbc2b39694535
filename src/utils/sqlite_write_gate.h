// The writes of a database closed to every connection of every process while one holder
// replaces its whole content (a restore), and past a kill of that holder until the replacement
// is finished: a commit that comes meanwhile is refused with WRITES_CLOSED_MESSAGE and rolled
// back, so nothing is acknowledged and then overwritten.
// The gate is a lock file beside the database, lock_file(path, ".writes.lock"), never a link: the
// holder keeps an exclusive flock on it, and each commit of a connection opened by Connection::open
// looks for that lock without waiting. The holder's own thread writes through it (the replacement).
#pragma once

#include <string>
#include <string_view>

#include "utils/unique_fd.h"

struct sqlite3;

namespace qv::utils::sqlite {

inline constexpr std::string_view WRITES_CLOSED_MESSAGE =
    "A restore is under way: the database takes no writes until it is done";

class WritesClosed {
 public:
  // Closes the writes of the database at `path` to every other thread and process, then waits
  // (up to the busy timeout) for a write transaction under way to end: when this returns, no
  // commit but this thread's can land until the gate is destroyed. Re-entrant for the thread
  // that holds it: an inner hold closes nothing more and ends nothing. A database file that does
  // not exist is not created. Throws the system's or the database's error, the gate open again;
  // a gate file that is no regular file of this user (a link, a FIFO, a folder) is refused with
  // UnusableLockFile, nothing created at a link's target.
  explicit WritesClosed(const std::string& path);
  ~WritesClosed();
  WritesClosed(const WritesClosed&) = delete;
  WritesClosed& operator=(const WritesClosed&) = delete;

  // Keeps the writes closed past this hold, and past a kill of this process, until a holder
  // calls end_keep_closed: the gate file holds a byte meanwhile, on the disk when this returns.
  // For a replacement that the next holder must finish before anyone writes again.
  void keep_closed() const;
  void end_keep_closed() const;

 private:
  std::string gate_;
  UniqueFd lock_;
  bool outermost_ = false;
};

// Whether a holder left the writes of the database at `path` kept closed (keep_closed). Throws
// UnusableLockFile for a gate file that is no regular file of this user.
bool writes_kept_closed(const std::string& path);
// Whether a commit of this thread to the database at `path` would be refused now: another holder
// keeps its writes closed, or a holder killed on its way left them kept closed.
bool writes_closed(const std::string& path);

// The gate file of the database at `db_path`, as every holder and commit names it.
std::string gate_of(const std::string& db_path);

// Makes every commit of `db` look at `gate` (gate_of its main database, kept by the caller as
// long as `db` is open) first and refuse while it is closed (SQLITE_CONSTRAINT_COMMITHOOK), or
// while the gate file is no regular file of this user (logged, and the refusal names it).
void refuse_commits_while_closed(sqlite3* db, const std::string& gate);

// Why the gate refused the last commit of this thread it refused: WRITES_CLOSED_MESSAGE while a
// holder keeps it closed, else what is wrong with the gate file and what to do about it.
std::string commit_refusal();

}  // namespace qv::utils::sqlite
