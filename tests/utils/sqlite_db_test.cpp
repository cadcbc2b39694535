#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace qv::utils::sqlite {
namespace {

class SqliteDbTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "t.db").string(); }
  Connection open() const { return Connection::open(db_file()); }
};

TEST_F(SqliteDbTest, ValuesRoundTripByStorageClass) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (v)");
  const std::vector<json> values = {json(nullptr), json(7),         json(-9007199254740993LL),
                                    json(2.5),     json("ñandú €"), json(std::string("a\0b", 3))};
  for (const json& v : values) conn.execute("INSERT INTO t VALUES (?)", {v});
  conn.execute("INSERT INTO t VALUES (?)", {json(true)});
  conn.execute("INSERT INTO t VALUES (?)", {json(std::numeric_limits<double>::quiet_NaN())});
  const Rows rows = conn.execute("SELECT v, typeof(v) FROM t ORDER BY rowid");
  ASSERT_EQ(rows.rows.size(), values.size() + 2);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows.rows[i][0], values[i]) << i;
  EXPECT_EQ(rows.rows[3][0].type(), json::value_t::number_float);
  EXPECT_EQ(rows.rows[1][1], "integer");
  EXPECT_EQ(rows.rows[values.size()][0], 1);               // a boolean is stored as 0/1
  EXPECT_TRUE(rows.rows[values.size() + 1][0].is_null());  // SQLite stores NaN as NULL
  EXPECT_EQ(rows.object(4), (json{{"v", "ñandú €"}, {"typeof(v)", "text"}}));
}

TEST_F(SqliteDbTest, UnbindableValuesAreRefused) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (v)");
  for (const json& bad :
       {json::object(), json::array({1}), json(std::numeric_limits<uint64_t>::max())}) {
    EXPECT_THROW(conn.execute("INSERT INTO t VALUES (?)", {bad}), DatabaseError) << bad.dump();
  }
  EXPECT_THROW(conn.execute("INSERT INTO t VALUES (?)", {}), DatabaseError);
  EXPECT_THROW(conn.execute("SELECT 1; SELECT 2"), DatabaseError);
}

TEST_F(SqliteDbTest, ErrorsAreClassifiedByResultCode) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE NOT NULL)");
  conn.execute("INSERT INTO t (v) VALUES ('a')");
  EXPECT_THROW(conn.execute("INSERT INTO t (v) VALUES ('a')"), IntegrityError);
  EXPECT_THROW(conn.execute("INSERT INTO t (v) VALUES (NULL)"), IntegrityError);
  EXPECT_THROW(conn.execute("SELECT * FROM missing"), OperationalError);
  EXPECT_THROW(conn.execute("ALTER TABLE t ADD COLUMN v TEXT"), OperationalError);
  conn.rollback();
  // A file that is not a database is a plain database error, neither kind.
  qv::testing::write_file(root() / "junk.db", std::string(4096, 'x'));
  Connection junk = Connection::open((root() / "junk.db").string());
  try {
    junk.execute("SELECT * FROM sqlite_master");
    FAIL() << "no error";
  } catch (const IntegrityError&) {
    FAIL() << "integrity";
  } catch (const OperationalError&) {
    FAIL() << "operational";
  } catch (const DatabaseError&) {
  }
  EXPECT_THROW(Connection::open((root() / "no" / "such" / "dir.db").string()), OperationalError);
}

TEST_F(SqliteDbTest, ImplicitTransactionsFollowTheDriver) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (v)");
  EXPECT_FALSE(conn.in_transaction());  // schema statements run on their own
  conn.execute("SELECT * FROM t");
  EXPECT_FALSE(conn.in_transaction());  // so do reads
  conn.execute("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(conn.rowcount(), 1);
  conn.execute("CREATE TABLE u (v)");  // joins the open transaction
  conn.rollback();
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t"), 0);
  EXPECT_TRUE(conn.query_value("SELECT name FROM sqlite_master WHERE name = 'u'").is_null());
  conn.commit();  // nothing open: no error
  conn.rollback();

  // A scope commits on return and rolls back on an error, which goes on unchanged.
  in_scope(conn, [](Connection& c) { c.execute("INSERT INTO t VALUES (2)"); });
  EXPECT_THROW(in_scope(conn,
                        [](Connection& c) {
                          c.execute("INSERT INTO t VALUES (3)");
                          throw std::invalid_argument("stop");
                        }),
               std::invalid_argument);
  EXPECT_EQ(conn.execute("SELECT v FROM t").rows, std::vector<json>{json::array({2})});
}

TEST_F(SqliteDbTest, ClosingRollsBackAndImmediateTakesTheWriteLock) {
  {
    Connection conn = open();
    conn.execute("CREATE TABLE t (v)");
    conn.execute("INSERT INTO t VALUES (1)");
  }
  Connection holder = open();
  EXPECT_EQ(holder.query_value("SELECT COUNT(*) FROM t"), 0);
  holder.begin_immediate();
  Connection waiter = Connection::open(db_file(), std::chrono::milliseconds(50));
  try {
    waiter.execute("INSERT INTO t VALUES (2)");
    FAIL() << "no error";
  } catch (const OperationalError& error) {
    EXPECT_EQ(error.code() & 0xff, 5);  // SQLITE_BUSY
  }
  holder.rollback();
}

TEST_F(SqliteDbTest, PooledConnectionsFollowAReplacedFileAndCarryNoTransaction) {
  {
    PooledConnection lease(db_file());
    lease.get().execute("CREATE TABLE t (v)");
    lease.get().execute("INSERT INTO t VALUES ('old')");
    lease.get().commit();
  }
  {
    // Left with an open transaction: not taken back, so its write is rolled back.
    PooledConnection lease(db_file());
    lease.get().execute("INSERT INTO t VALUES ('uncommitted')");
  }
  {
    PooledConnection lease(db_file());
    EXPECT_FALSE(lease.get().in_transaction());
    EXPECT_EQ(lease.get().query_value("SELECT group_concat(v) FROM t"), "old");
  }
  // Another file takes the database's place, as a database import does.
  const std::string other = (root() / "other.db").string();
  {
    Connection conn = Connection::open(other);
    conn.execute("CREATE TABLE t (v)");
    conn.execute("INSERT INTO t VALUES ('new')");
    conn.commit();
  }
  std::filesystem::rename(other, db_file());
  PooledConnection lease(db_file());
  EXPECT_EQ(lease.get().query_value("SELECT group_concat(v) FROM t"), "new");
}

// Operations of the thread that holds a shared transaction join it: each scope is a savepoint,
// their own begin and commit change nothing, a failing scope undoes its writes alone, other
// connections see nothing until the commit, and ending without a commit keeps nothing.
TEST_F(SqliteDbTest, ASharedTransactionIsJoinedByTheThreadsOperations) {
  {
    Connection conn = open();
    conn.execute("CREATE TABLE t (v)");
    conn.commit();
  }
  auto operation = [&](const std::string& v, bool fail) {
    PooledConnection lease(db_file());
    in_scope(lease.get(), [&](Connection& conn) {
      conn.begin_immediate();
      conn.execute("INSERT INTO t VALUES (?)", {v});
      conn.commit();
      if (fail) throw std::runtime_error("failed");
    });
  };
  auto values = [&] { return open().query_value("SELECT group_concat(v) FROM t"); };
  {
    SharedTransaction shared(db_file());
    operation("a", false);
    EXPECT_THROW(operation("b", true), std::runtime_error);
    {
      // A scope within a scope, which rolls back by hand and goes on.
      PooledConnection lease(db_file());
      in_scope(lease.get(), [&](Connection& conn) {
        operation("c", false);
        conn.rollback();
        conn.execute("INSERT INTO t VALUES ('d')");
      });
    }
    EXPECT_EQ(values(), nullptr);
    EXPECT_THROW(SharedTransaction{db_file()}, std::logic_error);
    EXPECT_EQ(shared.connection().query_value("SELECT group_concat(v) FROM t"), "a,d");
    shared.commit();
  }
  EXPECT_EQ(values(), "a,d");
  {
    SharedTransaction shared(db_file());
    operation("e", false);
  }
  EXPECT_EQ(values(), "a,d");
  // Once it ended, the thread's operations use connections of their own again.
  operation("f", false);
  EXPECT_EQ(values(), "a,d,f");
}

// A shared transaction leases its connection from the pool and gives it back as a plain one once
// committed: the next operation's scope commits on its own. One ended without a commit is not
// given back with its transaction open.
TEST_F(SqliteDbTest, ASharedTransactionsConnectionServesThePoolAgainAsAPlainOne) {
  {
    Connection conn = open();
    conn.execute("CREATE TABLE t (v)");
    conn.commit();
  }
  sqlite3* pooled = nullptr;
  {
    PooledConnection lease(db_file());
    pooled = lease.get().handle();
  }
  auto values = [&] { return open().query_value("SELECT group_concat(v) FROM t"); };
  sqlite3* shared_handle = nullptr;
  {
    SharedTransaction shared(db_file());
    shared_handle = shared.connection().handle();
    shared.connection().execute("INSERT INTO t VALUES ('a')");
    shared.commit();
  }
  EXPECT_EQ(shared_handle, pooled);
  {
    PooledConnection lease(db_file());
    EXPECT_EQ(lease.get().handle(), pooled);
    in_scope(lease.get(), [](Connection& conn) { conn.execute("INSERT INTO t VALUES ('b')"); });
    EXPECT_FALSE(lease.get().in_transaction());
  }
  EXPECT_EQ(values(), "a,b");
  {
    SharedTransaction shared(db_file());
    shared.connection().execute("INSERT INTO t VALUES ('c')");
  }
  {
    PooledConnection lease(db_file());
    EXPECT_FALSE(lease.get().in_transaction());
    in_scope(lease.get(), [](Connection& conn) { conn.execute("INSERT INTO t VALUES ('d')"); });
  }
  EXPECT_EQ(values(), "a,b,d");
}

// What a test's keeper of listed rows was handed, and whether it fails; the keeper writes
// each id into `kept`.
std::vector<std::vector<int64_t>> handed;
bool keeper_fails = false;
void test_keeper(Connection& conn, const std::vector<int64_t>& ids) {
  handed.push_back(ids);
  for (const int64_t id : ids) conn.execute("INSERT INTO kept VALUES (?)", {id});
  if (keeper_fails) throw DatabaseError("the keeper failed");
}

TEST_F(SqliteDbTest, RowsListedByATriggerAreKeptBeforeTheCommitThatListedThem) {
  const ListedRowsKeeper before = set_listed_rows_keeper(test_keeper);
  handed.clear();
  {
    Connection conn = open();
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    conn.execute("CREATE TABLE kept (id)");
    conn.execute(
        "CREATE TRIGGER t_listed AFTER INSERT ON t WHEN NEW.v IS NOT NULL BEGIN SELECT "
        "sqlite_compileoption_used('QV_LISTED ' || NEW.id); END");
    conn.commit();
  }
  auto kept = [&] { return open().query_value("SELECT group_concat(id) FROM kept"); };
  auto rows = [&] { return open().query_value("SELECT group_concat(id) FROM t"); };

  Connection conn = open();
  // Listed in one transaction, kept before its commit; a row not listed is not handed. The
  // keeper's writes leave the caller's last answers as they were.
  conn.execute("INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'c')");
  EXPECT_TRUE(handed.empty());
  conn.commit();
  EXPECT_EQ(conn.last_insert_rowid(), 3);
  EXPECT_EQ(conn.rowcount(), 3);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(kept(), "1,3");
  // A transaction rolled back hands nothing at the next commit.
  conn.execute("INSERT INTO t VALUES (4, 'd')");
  conn.rollback();
  conn.execute("INSERT INTO t VALUES (5, NULL)");
  conn.commit();
  EXPECT_EQ(handed.size(), 1u);
  // A failing keeper: its writes are undone, the listing write is committed.
  keeper_fails = true;
  conn.execute("INSERT INTO t VALUES (6, 'f')");
  EXPECT_NO_THROW(conn.commit());
  keeper_fails = false;
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(handed.back(), (std::vector<int64_t>{6}));
  EXPECT_EQ(kept(), "1,3");
  EXPECT_EQ(rows(), "1,2,3,5,6");
  // Inside a shared transaction the rows are kept once, at its commit.
  {
    SharedTransaction shared(db_file());
    in_scope(shared.connection(),
             [](Connection& c) { c.execute("INSERT INTO t VALUES (7, 'g')"); });
    in_scope(shared.connection(),
             [](Connection& c) { c.execute("INSERT INTO t VALUES (8, 'h')"); });
    EXPECT_EQ(handed.size(), 2u);
    shared.commit();
  }
  EXPECT_EQ(handed.back(), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(kept(), "1,3,7,8");
  // Another program's connection (SQLite's own function) notes nothing and still writes.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES (9, 'i')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(handed.size(), 3u);
  EXPECT_EQ(rows(), "1,2,3,5,6,7,8,9");
  set_listed_rows_keeper(before);
}

// Every road by which a program connection's write commits keeps what its transaction listed
// before the commit: commit(), a COMMIT or END run as a statement (also through the kept
// statements), the RELEASE of a savepoint that opened the transaction, a write after a WITH
// clause (which opens a transaction as any write does), after empty statements. A RELEASE
// inside a transaction that BEGIN opened keeps nothing yet; one inside a transaction a
// savepoint opened keeps again after a rollback to an outer savepoint undid the keeping; what a
// rolled back transaction listed is never handed.
TEST_F(SqliteDbTest, EveryRoadToACommitKeepsWhatItsTransactionListedFirst) {
  const ListedRowsKeeper before = set_listed_rows_keeper(test_keeper);
  {
    Connection conn = open();
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    conn.execute("CREATE TABLE kept (id)");
    conn.execute(
        "CREATE TRIGGER t_listed AFTER INSERT ON t BEGIN SELECT "
        "sqlite_compileoption_used('QV_LISTED ' || NEW.id); END");
    conn.commit();
  }
  const auto insert = [](Connection& c, int id) {
    c.execute("INSERT INTO t VALUES (?, 'x')", {id});
  };
  struct Road {
    const char* name;
    std::function<void(Connection&)> writes;
    std::string kept;
  };
  const std::vector<Road> roads = {
      {"COMMIT",
       [&](Connection& c) {
         c.execute("BEGIN");
         insert(c, 1);
         c.execute("COMMIT");
       },
       "1"},
      {"END TRANSACTION",
       [&](Connection& c) {
         insert(c, 2);
         c.execute("end transaction");
       },
       "2"},
      {"COMMIT through the kept statements",
       [&](Connection& c) {
         KeptStatements kept(c);
         kept.run("INSERT INTO t VALUES (3, 'x')", {});
         kept.run("COMMIT", {});
       },
       "3"},
      {"RELEASE of the savepoint that opened the transaction",
       [&](Connection& c) {
         c.execute("SAVEPOINT outer_one");
         c.execute("SAVEPOINT inner_one");
         insert(c, 4);
         c.execute("RELEASE inner_one");
         insert(c, 5);
         c.execute("RELEASE SAVEPOINT outer_one");
       },
       "4,5"},
      {"an inner savepoint released, then one around it rolled back to",
       [&](Connection& c) {
         c.execute("SAVEPOINT outer_one");
         insert(c, 9);
         c.execute("SAVEPOINT around");
         c.execute("SAVEPOINT inner_one");
         c.execute("RELEASE inner_one");
         c.execute("ROLLBACK TO around");
         c.execute("RELEASE outer_one");
       },
       "9"},
      {"a write and a COMMIT after empty statements",
       [&](Connection& c) {
         c.execute(";INSERT INTO t VALUES (10, 'x')");
         EXPECT_TRUE(c.in_transaction());
         c.execute(" ; COMMIT");
       },
       "10"},
      {"a write after a WITH clause",
       [&](Connection& c) {
         c.execute("WITH n(id) AS (VALUES (6), (7)) INSERT INTO t SELECT id, 'x' FROM n");
         EXPECT_TRUE(c.in_transaction());
         c.commit();
       },
       "6,7"},
      {"a transaction rolled back by a statement",
       [&](Connection& c) {
         insert(c, 8);
         c.execute("ROLLBACK");
         c.execute("SAVEPOINT alone");
         c.execute("RELEASE alone");
         c.execute("BEGIN");
         c.execute("COMMIT");
       },
       ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    handed.clear();
    Connection conn = open();
    conn.execute("DELETE FROM kept");
    conn.commit();
    road.writes(conn);
    EXPECT_FALSE(conn.in_transaction());
    // A row may be handed again at a later RELEASE; the store's keeper keeps it once.
    EXPECT_EQ(open().query_value("SELECT COALESCE(group_concat(DISTINCT id), '') FROM kept"),
              road.kept);
  }
  // Savepoints inside a transaction BEGIN opened are released without the keeper: it runs
  // once, at the commit.
  handed.clear();
  Connection conn = open();
  conn.execute("BEGIN");
  for (const int id : {20, 21}) {
    conn.execute("SAVEPOINT one_row");
    insert(conn, id);
    conn.execute("RELEASE one_row");
  }
  EXPECT_TRUE(handed.empty());
  conn.commit();
  EXPECT_EQ(handed, (std::vector<std::vector<int64_t>>{{20, 21}}));
  // A write after a WITH clause is no reading statement.
  EXPECT_THROW(conn.for_each_row("WITH n(id) AS (VALUES (30)) INSERT INTO t SELECT id, 'x' FROM n",
                                 {}, [](const RowView&) { return true; }),
               DatabaseError);
  EXPECT_THROW(Cursor(conn, "WITH n(id) AS (VALUES (31)) DELETE FROM t WHERE id IN n", {}),
               DatabaseError);
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t WHERE id >= 30"), 0);
  // Nor is a statement that opens or ends a transaction.
  for (const char* control : {"BEGIN", "COMMIT", "SAVEPOINT s", "RELEASE s", "ROLLBACK"}) {
    SCOPED_TRACE(control);
    EXPECT_THROW(conn.for_each_row(control, {}, [](const RowView&) { return true; }),
                 DatabaseError);
    EXPECT_THROW(Cursor(conn, control, {}), DatabaseError);
  }
  EXPECT_FALSE(conn.in_transaction());
  set_listed_rows_keeper(before);
}

TEST_F(SqliteDbTest, RowsAreHandedInPlaceFromOneSnapshotUntilTheVisitStops) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, r REAL)");
  conn.execute("INSERT INTO t (v, r) VALUES ('a', 1.5), (NULL, NULL), ('', 2), ('d', 0)");
  conn.commit();
  Connection writer = Connection::open(db_file(), std::chrono::milliseconds(50));
  std::vector<std::string> seen;
  conn.for_each_row("SELECT id, v, r FROM t WHERE id > ? ORDER BY id", {0},
                    [&](const RowView& row) {
                      const std::optional<std::string_view> v = row.optional_text(1);
                      seen.push_back(std::to_string(row.integer(0)) + " " +
                                     (v ? "'" + std::string(*v) + "'" : std::string("null")) + " " +
                                     std::to_string(row.real(2)) + (row.is_null(2) ? " null" : ""));
                      // Other reads run on the same connection meanwhile; no write commits until
                      // the walk ends.
                      EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t"), 4);
                      writer.execute("INSERT INTO t (v) VALUES ('late')");
                      EXPECT_THROW(writer.commit(), OperationalError);
                      writer.rollback();
                      return seen.size() < 3;
                    });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1 'a' 1.500000", "2 null 0.000000 null", "3 '' 2.000000"}));
  EXPECT_THROW(conn.for_each_row("DELETE FROM t", {}, [](const RowView&) { return true; }),
               DatabaseError);
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t"), 4);
}

// A connection keeps its statements between runs: each run still sees the schema, the bindings
// and the data of its moment, and a kept statement holds no lock between runs.
TEST_F(SqliteDbTest, AStatementRunAgainAnswersAsAFreshOne) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  const std::string insert = "INSERT INTO t (v) VALUES (?)";
  const std::string select = "SELECT * FROM t WHERE id > ? ORDER BY id";
  conn.execute(insert, {"a"});
  EXPECT_EQ(conn.execute(select, {0}).columns, (std::vector<std::string>{"id", "v"}));
  conn.execute("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'");
  const Rows after = conn.execute(select, {0});
  EXPECT_EQ(after.columns, (std::vector<std::string>{"id", "v", "w"}));
  EXPECT_EQ(after.rows, (std::vector<json>{json::array({1, "a", "x"})}));
  EXPECT_THROW(conn.execute(insert, {"a"}), IntegrityError);
  EXPECT_THROW(conn.execute(insert, {"b", "c"}), DatabaseError);
  conn.execute(insert, {"b"});
  EXPECT_EQ(conn.rowcount(), 1);
  conn.commit();
  // The same text again inside a walk over its own rows.
  std::vector<int64_t> inner;
  conn.for_each_row(select, {0}, [&](const RowView& row) {
    inner.push_back(static_cast<int64_t>(conn.execute(select, {row.integer(0)}).rows.size()));
    return true;
  });
  EXPECT_EQ(inner, (std::vector<int64_t>{1, 0}));
  // Between runs the kept statements leave the file free for another connection's write.
  Connection writer = Connection::open(db_file(), std::chrono::milliseconds(50));
  writer.begin_immediate();
  writer.execute(insert, {"c"});
  EXPECT_NO_THROW(writer.commit());
  EXPECT_EQ(conn.execute(select, {0}).rows.size(), 3u);
}

// A connection that ran many statements keeps the one it runs now in place of the one unused
// longest, rather than preparing it again at every run.
TEST_F(SqliteDbTest, AStatementRunAfterManyOthersIsKeptInPlaceOfTheOldest) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (v)");
  const auto kept = [&](const std::string& sql) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn.handle(), s)) {
      if (sqlite3_sql(s) == sql) return true;
    }
    return false;
  };
  const std::string first = "SELECT 0 FROM t";
  conn.execute(first);
  for (int k = 1; k <= 300; ++k) conn.execute("SELECT " + std::to_string(k) + " FROM t");
  const std::string page_row = "INSERT INTO t VALUES (?)";
  conn.execute(page_row, {1});
  EXPECT_TRUE(kept(page_row));
  EXPECT_FALSE(kept(first));
  // The statements kept stay bounded.
  int held = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    ++held;
  }
  EXPECT_LE(held, 100);
}

TEST_F(SqliteDbTest, QuotedIdentifiersMustBePlainNames) {
  EXPECT_EQ(quote_identifier("budget_number"), "\"budget_number\"");
  for (const char* bad : {"", "1a", "a b", "a\"b", "x); DROP TABLE t; --"}) {
    EXPECT_THROW(quote_identifier(bad), DatabaseError) << bad;
  }
}

TEST_F(SqliteDbTest, TableColumnsInTableOrderAndNoneForAMissingTable) {
  Connection conn = open();
  conn.execute("CREATE TABLE \"odd name\" (b TEXT, a INTEGER, \"c d\" REAL)");
  EXPECT_EQ(table_columns(conn, "odd name"), (std::vector<std::string>{"b", "a", "c d"}));
  EXPECT_TRUE(table_columns(conn, "missing').x; --").empty());
}

}  // namespace
}  // namespace qv::utils::sqlite
