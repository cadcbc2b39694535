// The write-ahead log of a database that several processes share: turning a file to it, the
// commits that must be on the disk before they return, and the files SQLite keeps beside a
// database.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {

// What SQLite may keep beside a database file: the rollback journal, the write-ahead log and the
// log's shared index.
inline constexpr std::array<std::string_view, 3> COMPANION_SUFFIXES = {"-journal", "-wal", "-shm"};

// Turns the database file to the write-ahead log, which the file keeps: readers never wait for a
// writer, and a commit appends to the log without syncing (a connection to such a file syncs at
// checkpoints only, see Connection::open). Outside a transaction. False for a database that
// cannot have one (in memory); throws the database error.
bool use_write_ahead_log(Connection& conn);

// While it lives, the commits of the connection are on the disk before they return (synchronous
// FULL); afterwards the connection syncs as before. Made and ended outside a transaction.
class DurableCommits {
 public:
  explicit DurableCommits(Connection& conn);
  ~DurableCommits();
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;

 private:
  Connection& conn_;
  int64_t previous_;
};

// Removes the database file at `path` and what SQLite keeps beside it; a file that is not there
// is no error.
void remove_database_files(const std::string& path);

}  // namespace qv::utils::sqlite
