// A start trusts the kept figures' recorded fingerprint while SQLite's schema version stands
// where it was taken. Another program writes the store beside it through SQLite itself, with
// none of this program's connection settings: it changes the kept figures' schema and writes a
// figure wrong. Once the schema version is not the one recorded, the next start counts the
// figures again from the rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "services/store/storage_schema.h"
#include "services/store/storage_test_support.h"
#include "support/test_env.h"
#include "utils/chain_lock.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

// Another program's connection: plain SQLite, none of this program's hooks or guards.
class ForeignConnection {
 public:
  explicit ForeignConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~ForeignConnection() { sqlite3_close_v2(db_); }
  ForeignConnection(const ForeignConnection&) = delete;
  ForeignConnection& operator=(const ForeignConnection&) = delete;

  void run(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
  long long integer(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    long long value = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A figure no recount gives: it is gone after a start only where that start counted again.
constexpr const char* PROBE =
    "INSERT OR REPLACE INTO invoice_series_counts VALUES ('ZZ-probe', 99)";
constexpr const char* FOREIGN_INVOICE =
    "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
    "hash_value, environment, invoice_data) VALUES ('2026-03-20', 'F1', 50, 10.5, 60.5, "
    "'FOREIGN1', 'production', '{}')";

class StoreStartVersionAttackTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "store" / "invoices.db").string(); }
  json value(const std::string& sql) const {
    Connection conn = Connection::open(db_file());
    return conn.query_value(sql);
  }
  void open_store() const { StorageService opened(db_file()); }

  // A store with one record of its own, its figures kept and its version recorded.
  void make_store() {
    utils::sqlite::close_idle_connections(db_file());
    fs::create_directories(fs::path(db_file()).parent_path());
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file() + suffix);
    StorageService opened(db_file());
    const utils::ChainLock hold(db_file());
    models::Invoice invoice = make_invoice({.number = "000001", .issuer_nif = "B12345678"});
    invoice.environment = "local_compliance";
    const auto head = opened.get_last_invoice_hash("B12345678", invoice.environment);
    opened.save_invoice(invoice, "B12345678-000001", head.hash_value);
  }

  // The kept figures, in a stable order.
  json figures(const std::string& path) const {
    Connection conn = Connection::open(path);
    json out = json::object();
    for (const char* table :
         {"invoice_period_figures", "invoice_series_counts", "invoice_pending_counts"}) {
      out[table] = sorted_rows(conn, std::string("SELECT * FROM ") + table);
    }
    return out;
  }
  // The kept figures as a start that trusts none of them counts them: on a copy (by VACUUM INTO)
  // whose recorded fingerprint is forgotten.
  json recounted() {
    const std::string copy = (root() / ("recount" + std::to_string(++copies_) + ".db")).string();
    ForeignConnection(db_file()).run("VACUUM INTO '" + copy + "'");
    ForeignConnection(copy).run("DELETE FROM kept_figures_schema");
    StorageService{copy};
    return figures(copy);
  }

  // After another program's change: the next start counts again, its figures equal a recount,
  // it records the version it left, and a start after it moves nothing.
  void expect_counted_again() {
    utils::sqlite::close_idle_connections(db_file());
    ASSERT_NO_THROW(open_store());
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_series_counts WHERE invoice_series = "
                    "'ZZ-probe'"),
              0)
        << "the start trusted the recorded fingerprint";
    EXPECT_EQ(figures(db_file()), recounted());
    const json version = value("PRAGMA schema_version");
    EXPECT_EQ(value("SELECT taken_at FROM kept_figures_schema"),
              version.dump() + " " +
                  value("SELECT fingerprint FROM kept_figures_schema").get<std::string>());
    ASSERT_NO_THROW(open_store());
    EXPECT_EQ(value("PRAGMA schema_version"), version);
  }

 private:
  int copies_ = 0;
};

// Another program changes a figure trigger, writes a figure wrong, then sets the schema version
// by hand to a value other than the one recorded, at the ends of its range: the start counts
// again and records the version it leaves, also where its own schema changes wrap the version
// past its largest value into negative ones.
TEST_F(StoreStartVersionAttackTest, AVersionSetByHandToAnotherValueStillCountsAgain) {
  for (const long long set :
       {0LL, 1LL, static_cast<long long>(INT_MAX), static_cast<long long>(INT_MIN), -1LL}) {
    SCOPED_TRACE("schema version set to " + std::to_string(set));
    make_store();
    utils::sqlite::close_idle_connections(db_file());
    {
      ForeignConnection other(db_file());
      other.run("DROP TRIGGER invoices_figures_add");
      other.run(FOREIGN_INVOICE);
      other.run(PROBE);
      other.run("PRAGMA schema_version = " + std::to_string(set));
    }
    expect_counted_again();
  }
}

// A store of a build before the record amounts' columns, as another program leaves it: every
// trigger and index that names them gone, then the columns dropped. The start reads each table's
// columns, adds the missing ones and then reads the columns again for the keys it checks, so its
// own additions are seen; it succeeds, its figures equal a recount and a save after it works.
TEST_F(StoreStartVersionAttackTest, ColumnsAStartAddsAreSeenByTheRestOfThatStart) {
  make_store();
  utils::sqlite::close_idle_connections(db_file());
  {
    ForeignConnection other(db_file());
    std::vector<std::string> drops;
    {
      Connection conn = Connection::open(db_file());
      for (const json& row :
           conn.execute("SELECT upper(type), name FROM sqlite_master WHERE type IN ('trigger', "
                        "'index') AND (sql LIKE '%record_cuota_total%' OR sql LIKE "
                        "'%record_importe_total%')")
               .rows) {
        drops.push_back("DROP " + row[0].get<std::string>() + " " + row[1].get<std::string>());
      }
    }
    utils::sqlite::close_idle_connections(db_file());
    for (const std::string& drop : drops) other.run(drop);
    for (const char* table : {"invoices", "superseded_records"}) {
      for (const char* column : {"record_cuota_total", "record_importe_total"}) {
        other.run(std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
      }
    }
    other.run(PROBE);
  }
  expect_counted_again();
  for (const char* table : {"invoices", "superseded_records"}) {
    EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table +
                    "') WHERE name IN ('record_cuota_total', 'record_importe_total')"),
              2)
        << table;
  }
  StorageService opened(db_file());
  const utils::ChainLock hold(db_file());
  models::Invoice invoice = make_invoice({.number = "000002", .issuer_nif = "B12345678"});
  invoice.environment = "local_compliance";
  const auto head = opened.get_last_invoice_hash("B12345678", invoice.environment);
  EXPECT_NO_THROW(opened.save_invoice(invoice, "B12345678-000002", head.hash_value));
  EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE record_cuota_total IS NOT NULL"), 2);
}

// The start asks SQLite's parse of the schema which kept tables are there. A connection that
// parsed the schema before the start (as the owner check does) and then waited while another
// program wrote a figure wrong and dropped a kept table must still see the table gone: the start
// makes it again and counts every figure from the rows.
TEST_F(StoreStartVersionAttackTest, ASchemaParsedBeforeTheStartIsReadAgainUnderIt) {
  make_store();
  utils::sqlite::close_idle_connections(db_file());
  Connection conn = Connection::open(db_file());
  ASSERT_EQ(storage_schema::database_owner(conn), storage_schema::DatabaseOwner::own);
  {
    ForeignConnection other(db_file());
    other.run(FOREIGN_INVOICE);
    other.run("UPDATE invoice_pending_counts SET pending = pending + 5");
    other.run("DROP TABLE invoice_series_counts");
  }
  ASSERT_NO_THROW(storage_schema::init_database(conn));
  EXPECT_EQ(figures(db_file()), recounted());
  EXPECT_EQ(value("SELECT invoice_count FROM invoice_series_counts WHERE invoice_series = 'A'"), 1);
}

}  // namespace
}  // namespace qv::services::testing
