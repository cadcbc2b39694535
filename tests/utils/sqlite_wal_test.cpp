#include "utils/sqlite_wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace qv::utils::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteWalTest : public qv::testing::IsolatedTest {
 protected:
  std::string live_file() const { return (root() / "live.db").string(); }

  // A database under the log whose last rows are still in the log only: the connection that
  // wrote them stays open, so nothing checkpoints them into the file.
  Connection logged_database() const {
    Connection conn = Connection::open(live_file());
    EXPECT_TRUE(use_write_ahead_log(conn));
    conn.execute("CREATE TABLE t (v)");
    for (int i = 0; i < 3; ++i) {
      conn.execute("INSERT INTO t VALUES (?)", {i});
      conn.commit();
    }
    return conn;
  }

  static json count_in(const fs::path& file) {
    return Connection::open_read_only(file.string()).query_value("SELECT COUNT(*) FROM t");
  }
};

TEST_F(SqliteWalTest, ACopyThroughTheBackupApiIsAWholeFileOfRollbackJournal) {
  const Connection writer = logged_database();
  // The live file alone is not the database: a plain copy lacks what the log holds.
  fs::copy_file(live_file(), root() / "plain.db");
  Connection plain = Connection::open_read_only((root() / "plain.db").string());
  EXPECT_TRUE(table_columns(plain, "t").empty());

  const fs::path copy = root() / "copy.db";
  {
    Connection source = Connection::open_read_only(live_file());
    Connection destination = Connection::open(copy.string());
    backup_database(source, destination);
    EXPECT_EQ(destination.query_value("PRAGMA journal_mode"), "delete");
  }
  for (const std::string_view suffix : COMPANION_SUFFIXES) {
    EXPECT_FALSE(fs::exists(copy.string() + std::string(suffix))) << suffix;
  }
  // Its bytes alone hold every row, so a copy of the file is a copy of the database.
  fs::copy_file(copy, root() / "moved.db");
  EXPECT_EQ(count_in(root() / "moved.db"), 3);

  // A file under the log keeps it when it is the destination, as the live file is in a restore.
  Connection source = Connection::open_read_only(copy.string());
  Connection destination = Connection::open(live_file());
  backup_database(source, destination);
  EXPECT_EQ(destination.query_value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(destination.query_value("SELECT COUNT(*) FROM t"), 3);
}

TEST_F(SqliteWalTest, UnderTheLogCommitsSyncOnlyWhereTheyAreAskedTo) {
  const Connection writer = logged_database();
  Connection rollback = Connection::open((root() / "rollback.db").string());
  rollback.execute("CREATE TABLE t (v)");
  Connection logged = Connection::open(live_file());
  // NORMAL (1) under the log, SQLite's FULL (2) otherwise.
  EXPECT_EQ(logged.query_value("PRAGMA synchronous"), 1);
  EXPECT_EQ(rollback.query_value("PRAGMA synchronous"), 2);
  for (Connection* conn : {&logged, &rollback}) {
    const json before = conn->query_value("PRAGMA synchronous");
    {
      const DurableCommits durable(*conn);
      EXPECT_EQ(conn->query_value("PRAGMA synchronous"), 2);
      conn->execute("INSERT INTO t VALUES ('synced')");
      conn->commit();
    }
    EXPECT_EQ(conn->query_value("PRAGMA synchronous"), before);
  }
}

// A connection that leaves its folding to the background folds nothing itself, however long its
// log grows; the background folds it all, what was wanted last included, before it ends.
TEST_F(SqliteWalTest, ALogLeftToTheBackgroundIsFoldedThereOnly) {
  Connection conn = Connection::open(live_file());
  ASSERT_TRUE(use_write_ahead_log(conn));
  conn.execute("CREATE TABLE t (v)");
  conn.commit();
  {
    BackgroundCheckpoints folds(live_file());
    {
      const FoldingLeftTo folding(conn, folds);
      // Well past the thousand pages at which a connection folds its own log.
      for (int i = 0; i < 6; ++i) {
        conn.execute(
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 500) "
            "INSERT INTO t SELECT randomblob(2000) FROM n");
        conn.commit();
      }
      EXPECT_LT(fs::file_size(live_file()), 1u << 20);
    }
    EXPECT_EQ(conn.query_value("PRAGMA wal_autocheckpoint"), 1000);
  }
  EXPECT_GT(fs::file_size(live_file()), 5u << 20);
  fs::copy_file(live_file(), root() / "plain.db");
  EXPECT_EQ(count_in(root() / "plain.db"), 3000);

  // A fold that cannot be made is logged; the thread goes on and ends.
  BackgroundCheckpoints nowhere((root() / "no" / "such.db").string());
  nowhere.wanted();
  nowhere.wanted();
}

TEST_F(SqliteWalTest, RemovingADatabaseTakesWhatSqliteKeepsBesideItAndNothingElse) {
  const fs::path db = root() / "gone.db";
  for (const std::string_view suffix : {"", "-journal", "-wal", "-shm", ".chain.lock"}) {
    qv::testing::write_file(db.string() + std::string(suffix), "x");
  }
  remove_database_files(db.string());
  remove_database_files((root() / "never.db").string());
  for (const std::string_view suffix : COMPANION_SUFFIXES) {
    EXPECT_FALSE(fs::exists(db.string() + std::string(suffix))) << suffix;
  }
  EXPECT_FALSE(fs::exists(db));
  EXPECT_TRUE(fs::exists(db.string() + ".chain.lock"));
}

// The pool's idle connections to a database are closed before its files go: none keeps the
// removed file, or its log, open.
TEST_F(SqliteWalTest, RemovingADatabaseClosesThePoolsIdleConnectionsToIt) {
  const fs::path db = root() / "pooled.db";
  Connection::open(db.string()).execute("CREATE TABLE t (x)");
  {
    PooledConnection first(db.string());
    PooledConnection second(db.string());
    first.get().query_value("SELECT COUNT(*) FROM t");
    second.get().query_value("SELECT COUNT(*) FROM t");
  }
  remove_database_files(db.string());
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code closed;
    const std::string target = fs::read_symlink(entry.path(), closed).string();
    EXPECT_NE(target.rfind(db.string(), 0), 0u) << target;
  }
}

}  // namespace
}  // namespace qv::utils::sqlite
