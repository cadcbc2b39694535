#include "utils/sqlite_wal.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "utils/logging.h"

namespace qv::utils::sqlite {

bool use_write_ahead_log(Connection& conn) {
  // SQLite answers with the mode now in force, so an in-memory database gives "memory" here and
  // keeps its synchronous level.
  if (conn.query_value("PRAGMA journal_mode=WAL") != "wal") return false;
  conn.execute("PRAGMA synchronous=NORMAL");
  return true;
}

DurableCommits::DurableCommits(Connection& conn)
    : conn_(conn), previous_(conn.query_value("PRAGMA synchronous").get<int64_t>()) {
  conn_.execute("PRAGMA synchronous=FULL");
}

DurableCommits::~DurableCommits() {
  // A connection left in a transaction is not pooled again; it closes with its level.
  if (conn_.in_transaction()) return;
  try {
    conn_.execute("PRAGMA synchronous=" + std::to_string(previous_));
  } catch (const DatabaseError& error) {
    get_logger("utils.sqlite_wal")->error("synchronous level not restored: {}", error.what());
  }
}

// The thread is the last member declared, so the mutex and flags exist before run() uses them.
BackgroundCheckpoints::BackgroundCheckpoints(std::string path)
    : path_(std::move(path)), thread_([this] { run(); }) {}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}


void BackgroundCheckpoints::wanted() {
  {
    std::lock_guard guard(mutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

void BackgroundCheckpoints::run() {
  std::optional<Connection> conn;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stop_; });
    // Stopped: a fold still wanted is made first.
    if (!wanted_) return;
    // Cleared before the fold, not after: a wanted() arriving while the lock is released sets it
    // again and brings one more fold.
    wanted_ = false;
    lock.unlock();
    try {
      if (!conn) conn.emplace(Connection::open(path_));
      // PASSIVE waits for no reader or writer; what it cannot copy yet stays in the log for a
      // later fold.
      conn->execute("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const std::exception& error) {
      get_logger("utils.sqlite_wal")->error("checkpoint of {} failed: {}", path_, error.what());
      conn.reset();
    }
    lock.lock();
  }
}

FoldingLeftTo::FoldingLeftTo(Connection& conn, BackgroundCheckpoints& folds)
    : conn_(conn),
      folds_(folds),
      pages_(conn.query_value("PRAGMA wal_autocheckpoint").get<int64_t>()) {
  conn_.execute("PRAGMA wal_autocheckpoint=0");
}

FoldingLeftTo::~FoldingLeftTo() {
  try {
    conn_.execute("PRAGMA wal_autocheckpoint=" + std::to_string(pages_));
  } catch (const DatabaseError& error) {
    get_logger("utils.sqlite_wal")->error("log folding not restored: {}", error.what());
  }
  folds_.wanted();
}

void remove_database_files(const std::string& path) {
  close_idle_connections(path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  for (const std::string_view suffix : COMPANION_SUFFIXES) {
    std::filesystem::remove(path + std::string(suffix), ignored);
  }
}

}  // namespace qv::utils::sqlite
