// The write-ahead log of a database that several processes share: turning a file to it, the
// commits that must be on the disk before they return, and the files SQLite keeps beside a
// database.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// Folds the write-ahead log of the database at `path` back into its file on a thread of its
// own, so that a commit does not wait for it: the connections that commit leave their folding
// to it (FoldingLeftTo). The calls of wanted() between two folds make one, and one still wanted
// is made before it ends. A fold that fails is logged and tried again at the next call. Folding
// syncs the log before and the file after, as a connection's own would.
class BackgroundCheckpoints {
 public:
  explicit BackgroundCheckpoints(std::string path);
  ~BackgroundCheckpoints();
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

  void wanted();

 private:
  void run();

  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// While it lives, the connection's commits do not fold the log themselves; when it ends, the
// connection folds as before and `folds` is asked for a fold. Made and ended outside a
// transaction.
class FoldingLeftTo {
 public:
  FoldingLeftTo(Connection& conn, BackgroundCheckpoints& folds);
  ~FoldingLeftTo();
  FoldingLeftTo(const FoldingLeftTo&) = delete;
  FoldingLeftTo& operator=(const FoldingLeftTo&) = delete;

 private:
  Connection& conn_;
  BackgroundCheckpoints& folds_;
  int64_t pages_;
};

// Removes the database file at `path` and what SQLite keeps beside it, once the pool's idle
// connections to it are closed; a file that is not there is no error.
void remove_database_files(const std::string& path);

}  // namespace qv::utils::sqlite
