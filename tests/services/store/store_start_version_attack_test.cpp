// A start trusts the kept figures' recorded fingerprint while SQLite's schema version stands
// where it was taken. Another program writes the store beside it through SQLite itself, with
// none of this program's connection settings: it changes the kept figures' schema and writes a
// figure wrong. Once the schema version is not the one recorded, the next start counts the
// figures again from the rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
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
         {"invoice_period_figures", "invoice_series_counts", "invoice_pending_counts",
          "invoice_customer_days"}) {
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

// Another program drops a kept figures' trigger, writes rows of its table while it is missing
// and makes the trigger again from its stored text (the usual "drop the triggers, load, make
// them again"): the fingerprint reads as before, and so does the schema version where the
// program sets it back by hand. The next start still counts the figures again from the rows,
// for every such trigger of the invoices, the spendings and the payments. The control: the same
// writes with every trigger in place.
TEST_F(StoreStartVersionAttackTest, RowsWrittenWhileAFigureTriggerWasMissingAreCountedAtTheStart) {
  // The rows another program writes to each table in round `n`: one inserted, one changed and
  // the one `seed` wrote for the round deleted.
  const auto writes = [](const std::string& table, int n) -> std::vector<std::string> {
    const std::string k = std::to_string(n);
    if (table == "invoices") {
      return {"INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
              "hash_value, environment, invoice_data) VALUES ('2026-05-20', 'F1', 40, 8.4, "
              "48.4, 'FOREIGN-NEW-" + k + "', 'production', '{}')",
              "UPDATE invoices SET subtotal = subtotal + 40, total_vat = total_vat + 8.4, "
              "total_amount = total_amount + 48.4, issue_date = '2026-05-0" + std::to_string(n % 9 + 1) +
                  "' WHERE hash_value = 'B12345678-000001'",
              "DELETE FROM invoices WHERE hash_value = 'FOREIGN-OLD-" + k + "'"};
    }
    if (table == "spendings") {
      return {"INSERT INTO spendings (supplier_nif, invoice_number, issue_date, base, vat_amount, "
              "total) VALUES ('B99999999', 'NEW-" + k + "', '2026-05-03', 40, 8.4, 48.4)",
              "UPDATE spendings SET base = base + 100, vat_amount = vat_amount + 21, total = "
              "total + 121, issue_date = '2026-06-01' WHERE invoice_number = 'S1'",
              "DELETE FROM spendings WHERE invoice_number = 'OLD-" + k + "'"};
    }
    return {"INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
            "method) VALUES ('invoice', 1, 'in', 5, '2026-05-04', 'cash')",
            "UPDATE payments SET amount = amount + 7 WHERE reference = 'P1'",
            "DELETE FROM payments WHERE reference = 'OLD-" + k + "'"};
  };
  // What the round's writes change and delete, written with every trigger in place.
  const auto seed = [this](int n) {
    const std::string k = std::to_string(n);
    ForeignConnection other(db_file());
    other.run(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "hash_value, environment, invoice_data) VALUES ('2026-03-21', 'F1', 10, 2.1, 12.1, "
        "'FOREIGN-OLD-" + k + "', 'production', '{}')");
    other.run(
        "INSERT INTO spendings (supplier_nif, invoice_number, issue_date, base, vat_amount, "
        "total) VALUES ('B99999999', 'OLD-" + k + "', '2026-05-01', 10, 2.1, 12.1), "
        "('B99999999', 'S1', '2026-05-01', 100, 21, 121)");
    other.run(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
        "reference) VALUES ('invoice', 1, 'in', 1, '2026-05-01', 'cash', 'OLD-" + k + "'), "
        "('invoice', 1, 'in', 2, '2026-05-01', 'cash', 'P1')");
  };
  make_store();
  open_store();
  // The controls first: the same writes with every trigger in place.
  std::vector<std::pair<std::string, std::string>> triggers = {
      {"", "invoices"}, {"", "spendings"}, {"", "payments"}};
  for (const json& row : Connection::open(db_file())
                             .execute("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = "
                                      "'trigger' AND tbl_name IN ('invoices', 'spendings', "
                                      "'payments') ORDER BY name")
                             .rows) {
    const std::string sql = row[2].get<std::string>();
    for (const std::string_view table : storage_schema::kept_figure_tables()) {
      if (sql.find(std::string(table)) != std::string::npos) {
        triggers.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
        break;
      }
    }
  }
  int round = 0;
  for (const auto& [trigger, table] : triggers) {
    for (const bool set_back : {false, true}) {
      ++round;
      SCOPED_TRACE((trigger.empty() ? std::string("no trigger dropped, ") + table
                                    : trigger + " dropped") +
                   (set_back ? ", the schema version set back" : ""));
      seed(round);
      utils::sqlite::close_idle_connections(db_file());
      const json version = value("PRAGMA schema_version");
      {
        ForeignConnection other(db_file());
        const std::string sql =
            trigger.empty() ? ""
                            : Connection::open(db_file())
                                  .query_value("SELECT sql FROM sqlite_master WHERE name = ?",
                                               {trigger})
                                  .get<std::string>();
        if (!trigger.empty()) other.run("DROP TRIGGER " + trigger);
        for (const std::string& write : writes(table, round)) other.run(write);
        if (!trigger.empty()) other.run(sql);
        if (set_back) other.run("PRAGMA schema_version = " + version.dump());
      }
      std::vector<json> started;
      for (int start = 0; start < 2; ++start) {
        utils::sqlite::close_idle_connections(db_file());
        ASSERT_NO_THROW(open_store());
        started.push_back(figures(db_file()));
      }
      const json recount = recounted();
      EXPECT_EQ(started[0], recount) << "after the first start";
      EXPECT_EQ(started[1], recount) << "after the second start";
    }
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
