// The writes of a database closed to every connection of every process while one holder
// replaces its whole content (a restore): a commit that comes meanwhile is refused with
// WRITES_CLOSED_MESSAGE and rolled back, so nothing is acknowledged and then overwritten.
// The gate is a lock file beside the database ("<db>.writes.lock"): the holder keeps an
// exclusive flock on it, and each commit of a connection opened by Connection::open looks for
// that lock without waiting. The holder's own thread writes through it (the replacement).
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
  // commit but this thread's can land until the gate is destroyed. A database file that does
  // not exist is not created. Throws the system's or the database's error, the gate open again.
  explicit WritesClosed(const std::string& path);
  ~WritesClosed();
  WritesClosed(const WritesClosed&) = delete;
  WritesClosed& operator=(const WritesClosed&) = delete;

 private:
  UniqueFd lock_;
};

// Makes every commit of `db` look at the gate of its main database first and refuse while it is
// closed (SQLITE_CONSTRAINT_COMMITHOOK).
void refuse_commits_while_closed(sqlite3* db);

}  // namespace qv::utils::sqlite
