#include "utils/sqlite_memory_temp_store.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"

namespace qv::utils::sqlite {
namespace {

class MemoryTempStoreTest : public qv::testing::IsolatedTest {
 protected:
  Connection open() const { return Connection::open((root() / "store.db").string()); }

  static int64_t temp_store(Connection& conn) {
    return conn.query_value("PRAGMA temp_store").get<int64_t>();
  }
};

TEST_F(MemoryTempStoreTest, HoldsForItsLifeOutsideATransactionOnly) {
  Connection conn = open();
  const int64_t before = temp_store(conn);
  ASSERT_NE(before, 2);
  {
    const MemoryTempStore scope(conn);
    EXPECT_EQ(temp_store(conn), 2);
  }
  EXPECT_EQ(temp_store(conn), before);

  // Inside a transaction the setting cannot change: the scope leaves it, and the transaction.
  conn.begin();
  conn.execute("CREATE TABLE t (v)");
  {
    const MemoryTempStore scope(conn);
    EXPECT_TRUE(conn.in_transaction());
    EXPECT_EQ(temp_store(conn), before);
  }
  EXPECT_TRUE(conn.in_transaction());
  conn.commit();
}

// A statement refused half-way through a transaction is undone alone, its journal of several
// hundred KB kept in memory, and the transaction's earlier writes commit.
TEST_F(MemoryTempStoreTest, ARefusedStatementIsUndoneAloneFromTheJournalInMemory) {
  Connection conn = open();
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER UNIQUE)");
  conn.execute(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
      "INSERT INTO t (v, n) SELECT hex(randomblob(200)), i FROM k");
  conn.commit();
  const auto figures = [&] {
    return conn.query_one(
        "SELECT COUNT(*), SUM(length(v)), SUM(n), SUM(v LIKE 'x%') FROM t WHERE n > 0");
  };
  const json before = figures();
  {
    const MemoryTempStore scope(conn);
    conn.execute("INSERT INTO t (v, n) VALUES ('kept', 0)");
    // Every row's text changes before the last row's number collides with the new row's.
    EXPECT_THROW(conn.execute("UPDATE t SET v = 'x' || v, n = CASE WHEN n = 2000 THEN 0 ELSE "
                              "n + 100000 END WHERE n > 0"),
                 DatabaseError);
    EXPECT_TRUE(conn.in_transaction());
    conn.commit();
  }
  EXPECT_EQ(figures(), before);
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t WHERE v = 'kept'"), 1);
  EXPECT_EQ(conn.query_value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qv::utils::sqlite
