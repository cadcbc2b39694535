/*
 * Starts the storage service on a database file and checks the purchase and sales-note tables that
 * the start leaves behind. Most tests go through the same path: a StorageService is opened and
 * closed to run the schema steps, then a plain connection or the sqlite3 tool reads the result.
 * The upgrade tests first rewrite that file into an older shape, and the locking test calls the
 * sales-note step directly so that it can hold a lock against it. The last test covers the label
 * made of a note's series and number.
 */
#include "services/store/purchases_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

class PurchasesSchemaTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "db" / "invoices.db").string(); }
  // Relies on the sqlite3 command-line tool being installed. Its .schema output holds the text of
  // each CREATE statement, so any change a later start makes to a table or index shows as a
  // difference.
  std::string dump_schema() const {
    return qv::testing::run_command("sqlite3 '" + db_file() + "' .schema").output;
  }
  // Names come in declaration order, and a column added later stands at the end, which the locking
  // test depends on. A table that does not exist gives an empty list.
  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    for (const json& row : conn.execute("PRAGMA table_info(" + table + ")").rows) {
      names.push_back(row[1].get<std::string>());
    }
    return names;
  }
  // A database of an older version: sales-note tables without their later columns.
  void make_old_database() {
    { StorageService first(db_file()); }
    Connection conn = Connection::open(db_file());
    // The purchase tables are dropped and not made again, while the sales-note tables return in a
    // shorter form. Dropping a table also resets its AUTOINCREMENT counter, so the inserted note
    // gets id 1, the one its line refers to.
    for (const char* sql :
         {"DROP TABLE sales_note_lines", "DROP TABLE sales_notes", "DROP TABLE suppliers",
          "DROP TABLE delivery_notes", "DROP TABLE delivery_note_lines",
          "CREATE TABLE sales_notes (id INTEGER PRIMARY KEY AUTOINCREMENT, series TEXT NOT NULL "
          "DEFAULT '', note_number TEXT NOT NULL, issue_date DATE NOT NULL, customer_name TEXT "
          "NOT NULL, status TEXT NOT NULL DEFAULT 'draft', invoice_ref TEXT DEFAULT '', "
          "customer_nif TEXT DEFAULT '', UNIQUE (series, note_number))",
          "CREATE TABLE sales_note_lines (id INTEGER PRIMARY KEY AUTOINCREMENT, note_id INTEGER "
          "NOT NULL, product_code TEXT DEFAULT '', description TEXT DEFAULT '', quantity "
          "INTEGER NOT NULL DEFAULT 0, sort_order INTEGER DEFAULT 0)",
          "INSERT INTO sales_notes (note_number, issue_date, customer_name) VALUES ('1', "
          "'2026-01-02', 'Ana')",
          "INSERT INTO sales_note_lines (note_id, quantity) VALUES (1, 2)"}) {
      conn.execute(sql);
    }
    // The rows and tables must be committed before the tests open further connections to the file.
    conn.commit();
  }
};

TEST_F(PurchasesSchemaTest, ASecondStartLeavesTheSchemaAsTheFirstMadeIt) {
  { StorageService first(db_file()); }
  const std::string once = dump_schema();
  { StorageService second(db_file()); }
  EXPECT_EQ(dump_schema(), once);
  // Two equal dumps would prove little if the tables were absent from both, so the names are
  // looked for as well.
  for (const char* name :
       {"CREATE TABLE suppliers", "CREATE TABLE delivery_notes", "CREATE TABLE delivery_note_lines",
        "idx_dnotes_supplier", "idx_dnotes_status", "idx_dnote_lines_note",
        "idx_dnote_lines_expiry", "CREATE TABLE sales_notes", "CREATE TABLE sales_note_lines",
        "idx_snotes_status", "idx_snotes_customer", "idx_snote_lines_note"}) {
    EXPECT_NE(once.find(name), std::string::npos) << name;
  }
}

TEST_F(PurchasesSchemaTest, AnOldDatabaseGainsTheTablesAndTheLaterColumns) {
  make_old_database();
  StorageService store(db_file());
  Connection conn = store.get_connection();
  // The later columns, and those of the table's first form the old one lacks, which the start
  // puts back after them.
  EXPECT_THAT(columns(conn, "sales_notes"),
              ::testing::IsSupersetOf({"show_allergens", "pdf_sha256", "html_sha256",
                                       "delivered_at", "invoiced_at", "voided_at"}));
  EXPECT_THAT(columns(conn, "sales_note_lines"),
              ::testing::IsSupersetOf({"lot", "best_before", "regime_code", "operation_type"}));
  // The row stored before the upgrade takes the new columns' defaults: 0 and an empty text, but
  // NULL for the date.
  EXPECT_EQ(conn.query_one("SELECT n.show_allergens, l.lot, l.best_before FROM sales_notes n "
                           "JOIN sales_note_lines l ON l.note_id = n.id"),
            json({0, "", nullptr}));
  // An exact list, unlike the two above, because this table was dropped and is created whole by
  // the start.
  EXPECT_EQ(columns(conn, "delivery_note_lines"),
            (std::vector<std::string>{"id", "note_id", "product_code", "description", "quantity",
                                      "unit_cost", "lot", "expiry", "sort_order"}));
}

TEST_F(PurchasesSchemaTest, ALockedDatabaseFailsTheStepInsteadOfLeavingAColumnMissing) {
  make_old_database();
  Connection holder = Connection::open(db_file());
  // An immediate transaction takes the write lock at once, without any write of its own.
  holder.begin_immediate();
  // The short wait of 20 ms makes the blocked step give up quickly.
  Connection conn = Connection::open(db_file(), std::chrono::milliseconds(20));
  EXPECT_THROW(sales_notes_storage::init_sales_notes_schema(conn), utils::sqlite::OperationalError);
  // Both sides roll back before the retry: the holder to free the lock, the other to end whatever
  // its failed step left open.
  holder.rollback();
  conn.rollback();
  sales_notes_storage::init_sales_notes_schema(conn);
  // As the last column, html_sha256 shows that the retried step ran through to its final addition.
  EXPECT_EQ(columns(conn, "sales_notes").back(), "html_sha256");
}

// The hyphen appears when there is a series, and the number is kept as text with its leading
// zeros.
TEST(NoteLabel, JoinsSeriesAndNumberWithAHyphen) {
  EXPECT_EQ(sales_notes_storage::note_label("ALB-2024", "0000007"), "ALB-2024-0000007");
  EXPECT_EQ(sales_notes_storage::note_label("", "0000012"), "0000012");
  EXPECT_EQ(sales_notes_storage::note_label("", ""), "");
}

}  // namespace
}  // namespace qv::services
