// Shared transactions and the connections they lease from the pool, seen from outside: however
// one ends, the thread's next operations get plain connections that commit on their own; other
// processes (writing, killed, closing the write gate) see all of it or nothing; a connection
// keeps the write gate of the file it opened, whatever name it was opened by.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/kill_on_file_event.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"

namespace qv::utils::sqlite {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The write gate of `db` closed by another process until open() (or the end of the object).
class GateHeldElsewhere {
 public:
  explicit GateHeldElsewhere(const fs::path& db) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      try {
        const WritesClosed closed(db.string());
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        (void)!::read(release[0], &byte, 1);  // until the parent lets go, or ends
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the other process could not close the gate";
    ::close(ready[0]);
  }
  ~GateHeldElsewhere() { open(); }
  GateHeldElsewhere(const GateHeldElsewhere&) = delete;
  GateHeldElsewhere& operator=(const GateHeldElsewhere&) = delete;

  void open() {
    if (child_ <= 0) return;
    ::close(release_);
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
};

// The error a commit refused by the gate throws.
void expect_refused_by_gate(const std::function<void()>& commit) {
  try {
    commit();
    ADD_FAILURE() << "committed while the writes were closed";
  } catch (const OperationalError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_COMMITHOOK) << e.what();
    EXPECT_EQ(e.what(), WRITES_CLOSED_MESSAGE);
  }
}

class SharedTransactionAttackTest : public qv::testing::IsolatedTest {
 protected:
  // A database of unique values, and an idle pooled connection to it.
  std::string database(const std::string& name, bool logged = false) {
    const std::string path = (root() / name).string();
    PooledConnection lease(path);
    if (logged) use_write_ahead_log(lease.get());
    lease.get().execute("CREATE TABLE t (v TEXT UNIQUE)");
    return path;
  }
};

// The values in insertion order, read by a connection of its own.
std::string values(const std::string& path) {
  Connection conn = Connection::open_read_only(path);
  return conn.query_value("SELECT coalesce(group_concat(v, ','), '') FROM (SELECT v FROM t ORDER "
                          "BY rowid)")
      .get<std::string>();
}

// One operation of the thread: a pooled lease and a scope.
void write(const std::string& path, const std::string& v) {
  PooledConnection lease(path);
  in_scope(lease.get(), [&](Connection& conn) { conn.execute("INSERT INTO t VALUES (?)", {v}); });
}

void failing_write(const std::string& path, const std::string& v) {
  PooledConnection lease(path);
  in_scope(lease.get(), [&](Connection& conn) {
    conn.execute("INSERT INTO t VALUES (?)", {v});
    throw std::runtime_error("failed");
  });
}

// An operation whose statement makes SQLite end the whole transaction.
void rolling_back(const std::string& path, const std::string& sql) {
  PooledConnection lease(path);
  in_scope(lease.get(), [&](Connection& conn) { conn.execute(sql); });
}

std::string joined(const std::string& kept, const std::string& more) {
  return kept.empty() ? more : kept + "," + more;
}

// However a shared transaction ends, what it kept is all or nothing, and the thread's next
// operations on the path get plain connections: no transaction or savepoint left open, the
// default busy timeout, the current data, their own commits, and a new shared transaction.
TEST_F(SharedTransactionAttackTest, EveryEndingLeavesPlainConnectionsBehind) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> run;
    const char* kept;
  } endings[] = {
      {"an operation fails, the others are committed",
       [](const std::string& p) {
         SharedTransaction shared(p, milliseconds(7));
         write(p, "a");
         EXPECT_THROW(failing_write(p, "b"), std::runtime_error);
         shared.commit();
       },
       "a"},
      {"an error leaves it unfinished",
       [](const std::string& p) {
         EXPECT_THROW(
             {
               SharedTransaction shared(p, milliseconds(7));
               write(p, "a");
               failing_write(p, "b");
             },
             std::runtime_error);
       },
       ""},
      {"ended without a commit",
       [](const std::string& p) {
         SharedTransaction shared(p);
         write(p, "a");
       },
       ""},
      {"a constraint makes SQLite roll it all back",
       [](const std::string& p) {
         SharedTransaction shared(p);
         write(p, "a");
         EXPECT_THROW(rolling_back(p, "INSERT OR ROLLBACK INTO t VALUES ('a')"), IntegrityError);
         EXPECT_THROW(write(p, "b"), DatabaseError);
         EXPECT_THROW(shared.commit(), DatabaseError);
       },
       ""},
      {"an operation runs ROLLBACK on its connection",
       [](const std::string& p) {
         SharedTransaction shared(p, milliseconds(7));
         write(p, "a");
         rolling_back(p, "ROLLBACK");
         EXPECT_THROW(shared.commit(), DatabaseError);
       },
       ""},
      {"the commit is refused by a closed write gate",
       [](const std::string& p) {
         GateHeldElsewhere gate(p);
         SharedTransaction shared(p, milliseconds(7));
         write(p, "a");
         expect_refused_by_gate([&] { shared.commit(); });
       },
       ""},
      {"the commit cannot wait for a reader to let go",
       [](const std::string& p) {
         Connection reader = Connection::open(p);
         reader.begin();
         reader.query_value("SELECT count(*) FROM t");
         SharedTransaction shared(p, milliseconds(0));
         write(p, "a");
         EXPECT_THROW(shared.commit(), OperationalError);
         EXPECT_FALSE(shared.connection().in_transaction());
         reader.rollback();
       },
       ""},
      {"it cannot begin while another connection writes",
       [](const std::string& p) {
         Connection writer = Connection::open(p);
         writer.begin_immediate();
         EXPECT_THROW((SharedTransaction{p, milliseconds(0)}), OperationalError);
         writer.rollback();
       },
       ""},
      {"committed with a busy timeout of its own",
       [](const std::string& p) {
         SharedTransaction shared(p, milliseconds(7));
         write(p, "a");
         shared.commit();
       },
       "a"},
  };
  int n = 0;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::string path = database("ending" + std::to_string(++n) + ".db");
    ending.run(path);
    EXPECT_EQ(values(path), ending.kept);
    std::string expected = ending.kept;
    {
      // The connection given back, if it was, and one more.
      PooledConnection first(path);
      PooledConnection second(path);
      int i = 0;
      for (PooledConnection* lease : {&first, &second}) {
        Connection& conn = lease->get();
        EXPECT_FALSE(conn.in_transaction());
        EXPECT_EQ(conn.query_value("PRAGMA busy_timeout"), DEFAULT_BUSY_TIMEOUT.count());
        EXPECT_EQ(conn.query_value("SELECT coalesce(group_concat(v, ','), '') FROM t"), expected);
        const std::string v = "next" + std::to_string(++i);
        in_scope(conn, [&](Connection& c) { c.execute("INSERT INTO t VALUES (?)", {v}); });
        EXPECT_FALSE(conn.in_transaction());
        expected = joined(expected, v);
        EXPECT_EQ(values(path), expected);
      }
    }
    SharedTransaction again(path);
    EXPECT_EQ(again.connection().query_value("PRAGMA busy_timeout"), DEFAULT_BUSY_TIMEOUT.count());
    write(path, "again");
    again.commit();
    EXPECT_EQ(values(path), joined(expected, "again"));
  }
}

// Once SQLite itself ended the shared transaction, an ordinary write of the thread (a lease,
// a statement, its commit) must not start a transaction of its own that the shared commit then
// makes durable: the write is refused, the commit reports the rollback and keeps nothing.
TEST_F(SharedTransactionAttackTest, AfterSQLiteEndedItTheCommitKeepsNothing) {
  const struct {
    const char* name;
    const char* sql;
  } ends[] = {
      {"INSERT OR ROLLBACK on a conflict", "INSERT OR ROLLBACK INTO t VALUES ('a')"},
      {"a trigger's RAISE(ROLLBACK)", "INSERT INTO refused VALUES (1)"},
      {"ROLLBACK", "ROLLBACK"},
  };
  int n = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    const std::string path = database("ended" + std::to_string(++n) + ".db");
    {
      Connection conn = Connection::open(path);
      conn.execute("CREATE TABLE refused (x)");
      conn.execute(
          "CREATE TRIGGER refuse BEFORE INSERT ON refused BEGIN SELECT RAISE(ROLLBACK, 'no'); END");
    }
    {
      SharedTransaction shared(path);
      write(path, "a");
      try {
        rolling_back(path, end.sql);
      } catch (const DatabaseError&) {
      }
      {
        // Refused: it would commit alone, without the shared transaction's earlier writes.
        PooledConnection lease(path);
        EXPECT_THROW(lease.get().execute("INSERT INTO t VALUES ('late')"), DatabaseError);
        lease.get().commit();
      }
      EXPECT_THROW(shared.commit(), DatabaseError);
    }
    EXPECT_EQ(values(path), "");
  }
}

// Another process reads and writes the database while a shared transaction is open: it sees
// none of it before the commit, its own write lands after, and the connection the shared
// transaction gave back reads it.
TEST_F(SharedTransactionAttackTest, AnotherProcessWritesAroundAnOpenSharedTransaction) {
  for (const bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "write-ahead log" : "rollback journal");
    const std::string path = database(logged ? "other-wal.db" : "other.db", logged);
    int go[2];
    int seen[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(seen), 0);
    // Forked while the parent holds no lock.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      ::close(seen[0]);
      int code = 0;
      try {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        const std::string before = values(path) + "\n";
        if (::write(seen[1], before.data(), before.size()) !=
            static_cast<ssize_t>(before.size())) {
          ::_exit(4);
        }
        write(path, "child");  // waits for the parent's commit
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    ::close(go[0]);
    ::close(seen[1]);
    {
      SharedTransaction shared(path);
      write(path, "parent");
      ASSERT_EQ(::write(go[1], "1", 1), 1);
      std::string before;
      char c = 0;
      while (::read(seen[0], &c, 1) == 1 && c != '\n') before.push_back(c);
      EXPECT_EQ(before, "");
      shared.commit();
    }
    ::close(go[1]);
    ::close(seen[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
      PooledConnection lease(path);
      EXPECT_EQ(lease.get().query_value("SELECT group_concat(v, ',') FROM t"), "parent,child");
    }
    write(path, "after");
    EXPECT_EQ(values(path), "parent,child,after");
  }
}

// A process killed at each step of a shared transaction's commit leaves all of it or none; the
// parent's pooled connections (one given back by its own shared transaction) then read the
// current data and write.
TEST_F(SharedTransactionAttackTest, AProcessKilledInASharedTransactionLeavesAllOrNothing) {
  constexpr int ROWS = 150;
  const struct {
    bool logged;
    qv::testing::KillPoint point;
  } cases[] = {
      {false, {"journal begun", IN_CREATE, qv::testing::named("killed.db-journal"), 1}},
      {false, {"file being written", IN_MODIFY, qv::testing::named("killed.db"), 1}},
      {false, {"file half written", IN_MODIFY, qv::testing::named("killed.db"), 20}},
      {false, {"journal dropped", IN_DELETE, qv::testing::named("killed.db-journal"), 1}},
      {true, {"log begun", IN_MODIFY, qv::testing::named("killed.db-wal"), 1}},
      {true, {"log half written", IN_MODIFY, qv::testing::named("killed.db-wal"), 40}},
  };
  int n = 0;
  int killed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point.label);
    const fs::path folder = root() / ("kill" + std::to_string(++n));
    fs::create_directories(folder);
    const std::string path = (folder / "killed.db").string();
    {
      PooledConnection lease(path);
      if (c.logged) use_write_ahead_log(lease.get());
      lease.get().execute("CREATE TABLE t (v TEXT UNIQUE)");
    }
    {
      SharedTransaction shared(path);
      write(path, "before");
      shared.commit();
    }
    killed += qv::testing::run_until({folder}, c.point, [&] {
      SharedTransaction shared(path);
      for (int i = 0; i < ROWS; ++i) {
        PooledConnection lease(path);
        in_scope(lease.get(), [&](Connection& conn) {
          conn.execute("INSERT INTO t VALUES (? || hex(randomblob(1500)))",
                       {"c" + std::to_string(i)});
        });
      }
      shared.commit();
    });
    {
      PooledConnection lease(path);
      EXPECT_FALSE(lease.get().in_transaction());
      EXPECT_EQ(lease.get().query_value("PRAGMA integrity_check"), "ok");
      const json count = lease.get().query_value("SELECT count(*) FROM t");
      EXPECT_TRUE(count == 1 || count == ROWS + 1) << count.dump();
      in_scope(lease.get(),
               [](Connection& conn) { conn.execute("INSERT INTO t VALUES ('after')"); });
    }
    {
      SharedTransaction shared(path);
      write(path, "shared after");
      shared.commit();
    }
    Connection reader = Connection::open_read_only(path);
    EXPECT_EQ(reader.query_value("SELECT count(*) FROM t WHERE v IN ('before', 'after', "
                                 "'shared after')"),
              3);
  }
  EXPECT_GT(killed, 0);
}

// The file replaced on disk (an import renames another over it) after or during a shared
// transaction: the next lease, shared or not, opens the file now at the path.
TEST_F(SharedTransactionAttackTest, ALeaseAfterTheFileWasReplacedOpensTheNewFile) {
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "replaced while it is open" : "replaced after it ended");
    const std::string path = database(during ? "during.db" : "after.db");
    const std::string other = (root() / "incoming.db").string();
    {
      Connection conn = Connection::open(other);
      conn.execute("CREATE TABLE t (v TEXT UNIQUE)");
      conn.execute("INSERT INTO t VALUES ('new')");
      conn.commit();
    }
    {
      SharedTransaction shared(path);
      write(path, "old");
      if (during) fs::rename(other, path);
      shared.commit();
    }
    if (!during) fs::rename(other, path);
    {
      SharedTransaction shared(path);
      EXPECT_EQ(shared.connection().query_value("SELECT group_concat(v) FROM t"), "new");
      write(path, "shared");
      shared.commit();
    }
    write(path, "plain");
    EXPECT_EQ(values(path), "new,shared,plain");
  }
}

// Connections opened before the write gate's file even exists, by the file's name or through a
// link to its folder, and the one a shared transaction gave back to the pool: each commit is
// refused while another process holds the gate closed by either name, and accepted after. A
// connection keeps the gate of the file it opened when the link is pointed elsewhere.
TEST_F(SharedTransactionAttackTest, ConnectionsOpenedBeforeTheGateClosesHonourIt) {
  const struct {
    const char* name;
    const char* opened_by;
    const char* closed_by;
    bool repointed;
  } cases[] = {
      {"opened by the file, closed through the link", "disk", "link", false},
      {"opened through the link, closed by the file", "link", "disk", false},
      {"opened and closed through the link", "link", "link", false},
      {"opened through the link, which then points elsewhere", "link", "disk", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root() / ("gate" + std::to_string(++n));
    fs::create_directories(folder / "disk");
    fs::create_directories(folder / "elsewhere");
    fs::create_directory_symlink(folder / "disk", folder / "link");
    const fs::path real = folder / "disk" / "store.db";
    const std::string opened = (folder / c.opened_by / "store.db").string();
    const fs::path closed = folder / c.closed_by / "store.db";
    {
      Connection conn = Connection::open(real.string());
      conn.execute("CREATE TABLE t (v TEXT UNIQUE)");
    }
    {
      Connection conn = Connection::open((folder / "elsewhere" / "store.db").string());
      conn.execute("CREATE TABLE t (v TEXT UNIQUE)");
    }
    Connection held = Connection::open(opened);
    sqlite3* given_back = nullptr;
    {
      SharedTransaction shared(opened);
      given_back = shared.connection().handle();
      write(opened, "x");
      shared.commit();
    }
    ASSERT_FALSE(fs::exists(real.string() + ".writes.lock"));
    if (c.repointed) {
      fs::remove(folder / "link");
      fs::create_directory_symlink(folder / "elsewhere", folder / "link");
    }
    {
      GateHeldElsewhere gate(closed);
      held.execute("INSERT INTO t VALUES ('held')");
      expect_refused_by_gate([&] { held.commit(); });
      EXPECT_FALSE(held.in_transaction());
      if (!c.repointed) {
        PooledConnection lease(opened);
        EXPECT_EQ(lease.get().handle(), given_back);
        expect_refused_by_gate([&] {
          in_scope(lease.get(), [](Connection& conn) {
            conn.execute("INSERT INTO t VALUES ('pooled')");
          });
        });
        EXPECT_FALSE(lease.get().in_transaction());
      }
      if (!c.repointed) {
        SharedTransaction shared(opened);
        EXPECT_EQ(shared.connection().handle(), given_back);
        write(opened, "shared");
        expect_refused_by_gate([&] { shared.commit(); });
      }
    }
    held.execute("INSERT INTO t VALUES ('held')");
    EXPECT_NO_THROW(held.commit());
    if (!c.repointed) {
      write(opened, "pooled");
      EXPECT_EQ(values(real.string()), "x,held,pooled");
    } else {
      EXPECT_EQ(values(real.string()), "x,held");
      EXPECT_EQ(values((folder / "elsewhere" / "store.db").string()), "");
    }
  }
}

// A holder that keeps the writes closed and is killed before it finishes: the connections opened
// before, the one a shared transaction gave back among them, stay refused past its end, by any
// name, until a new holder finishes and lets go.
TEST_F(SharedTransactionAttackTest, WritesKeptClosedByAKilledHolderStayClosedUntilFinished) {
  fs::create_directories(root() / "disk");
  fs::create_directory_symlink(root() / "disk", root() / "link");
  const std::string path = (root() / "disk" / "store.db").string();
  const std::string linked = (root() / "link" / "store.db").string();
  {
    Connection conn = Connection::open(path);
    conn.execute("CREATE TABLE t (v TEXT UNIQUE)");
  }
  Connection held = Connection::open(path);
  {
    SharedTransaction shared(path);
    write(path, "x");
    shared.commit();
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    try {
      const WritesClosed closed(linked);
      closed.keep_closed();
    } catch (...) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(writes_kept_closed(path));
  EXPECT_TRUE(writes_kept_closed(linked));
  held.execute("INSERT INTO t VALUES ('held')");
  expect_refused_by_gate([&] { held.commit(); });
  expect_refused_by_gate([&] { write(path, "pooled"); });
  expect_refused_by_gate([&] { write(linked, "linked"); });
  {
    SharedTransaction shared(path);
    write(path, "shared");
    expect_refused_by_gate([&] { shared.commit(); });
  }
  {
    const WritesClosed finishing(path);
    // The finishing holder's own thread writes the replacement.
    write(path, "replacement");
    finishing.end_keep_closed();
  }
  EXPECT_FALSE(writes_kept_closed(linked));
  held.execute("INSERT INTO t VALUES ('held')");
  EXPECT_NO_THROW(held.commit());
  write(linked, "linked");
  EXPECT_EQ(values(path), "x,replacement,held,linked");
}

}  // namespace
}  // namespace qv::utils::sqlite
