/*
 * Checks the database that a StorageService leaves behind when it starts, on a new file, on a
 * second start and on files in older shapes. Constructing the service runs the schema steps, so
 * the tests prepare a file, construct a store on it and then inspect tables, indexes and rows
 * through a connection or the sqlite3 tool. Several tests open the same file more than once, with
 * scopes that close one store before the next starts. The rules they hold are that a start keeps
 * existing rows, that a repeated start changes nothing, and that a one-time step is not run again.
 */
#include "services/store/storage_schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "services/store/storage_service.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

class StorageSchemaTest : public qv::testing::IsolatedTest {
 protected:
  // The "db" folder is not created here. The store has to make it on a first start, and a test
  // that builds the file by other means must create it first.
  std::string db_file() const { return (root() / "db" / "invoices.db").string(); }

  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    for (const json& row : conn.execute("PRAGMA table_info(" + table + ")").rows) {
      names.push_back(row[1].get<std::string>());
    }
    return names;
  }

  // The .schema of the database, as the sqlite3 tool prints it.
  std::string dump_schema() const {
    // Needs the sqlite3 command on the machine. It reads the file in a process of its own, so what
    // it prints is what has been committed.
    return qv::testing::run_command("sqlite3 '" + db_file() + "' .schema").output;
  }
};

struct ColumnCase {
  std::string table;
  std::vector<std::string> names;
};

// Order matters as well as presence: a column added to an existing SQLite table goes to the end,
// so a new database must list its columns in the same sequence that upgrades produce. In invoices
// the replication columns therefore stand before the four that end the list.
TEST_F(StorageSchemaTest, FreshDatabaseHasEveryColumnInOrder) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  const std::vector<std::string> replication = {"sync_uid", "origin_device_id", "store_id",
                                                "sync_version", "sync_updated_at"};
  // base is taken by value, so the shared lists are not altered and calls can be nested, as
  // payments does to put source_uid after the replication columns.
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<ColumnCase> cases = {
      {"invoices", with({"id",
                         "invoice_series",
                         "invoice_number",
                         "full_invoice_number",
                         "issue_date",
                         "due_date",
                         "invoice_type",
                         "record_type",
                         "issuer_nif",
                         "issuer_name",
                         "recipient_nif",
                         "recipient_name",
                         "subtotal",
                         "total_vat",
                         "total_amount",
                         "hash_value",
                         "previous_hash",
                         "generation_timestamp",
                         "timezone_offset",
                         "invoice_data",
                         "xml_content",
                         "docx_path",
                         "pdf_path",
                         "aeat_status",
                         "aeat_csv",
                         "aeat_response",
                         "aeat_submitted_at",
                         "created_at",
                         "aeat_attempts",
                         "pdf_sha256",
                         "html_sha256",
                         "environment",
                         "signed_xml",
                         "annulled",
                         "chain_seq",
                         "stripe_link_id",
                         "stripe_link_url",
                         "stripe_link_amount",
                         "stripe_status",
                         "stripe_updated_at",
                         "stock_step"},
                        with(replication, {"record_cuota_total", "record_importe_total",
                                           "number_key", "corrects_key"}))},
      {"eventos",
       with({"id", "issuer_nif", "event_type", "event_detail", "hash_value", "previous_hash",
             "previous_event_id", "is_first_record", "generation_timestamp", "timezone_offset",
             "system_info", "signed_xml", "created_at"},
            replication)},
      {"eventos_resumen",
       {"id", "issuer_nif", "kind", "accumulated_seconds", "last_tick_iso", "period_start",
        "period_end", "event_counts", "created_at"}},
      {"invoice_series_catalog", {"id", "series", "issuer_nif", "created_at", "number_floor"}},
      {"issuers",
       {"id",
        "nif",
        "name",
        "address",
        "email",
        "phone",
        "postal_code",
        "town",
        "province",
        "notes",
        "activity_type",
        "irpf_rate",
        "created_at",
        "updated_at",
        "verifactu_commitment",
        "verifactu_commitment_until",
        "verifactu_ended_at",
        "default_clave_regimen",
        "is_manager",
        "country_code",
        "secondary_id",
        "currency",
        "vat_registered"}},
      {"products",
       {"id", "code", "name", "price", "vat_rate", "notes", "created_at", "updated_at",
        "stock_enabled", "stock_quantity", "low_stock_threshold", "cost_price", "category", "unit",
        "active", "allergens", "traces"}},
      {"app_users",
       with({"id", "username", "display_name", "role", "pw_salt", "pw_hash", "pw_iterations",
             "is_active", "created_at", "updated_at", "last_login_at"},
            replication)},
      {"payments", with(with({"id", "source_type", "source_id", "direction", "amount",
                              "payment_date", "method", "reference", "notes", "created_at"},
                             replication),
                        {"source_uid"})},
      {"superseded_records",
       {"id", "invoice_id", "chain_seq", "issuer_nif", "environment", "full_invoice_number",
        "issue_date", "hash_value", "previous_hash", "generation_timestamp", "timezone_offset",
        "invoice_data", "xml_content", "aeat_status", "aeat_response", "superseded_at",
        "record_cuota_total", "record_importe_total"}},
      {"sync_outbox", {"id", "table_name", "sync_uid", "op", "version", "queued_at"}},
  };
  for (const ColumnCase& c : cases) {
    // Comparing the whole vectors checks names, order and number together; the table name is
    // printed to show which case failed.
    EXPECT_EQ(columns(conn, c.table), c.names) << c.table;
  }
  // Counts of the tables whose every column the start-up owns.
  EXPECT_EQ(columns(conn, "customers").size(), 20u);
  // For this table and the next just the number of columns is checked, so a renamed or moved
  // column would not be noticed here.
  EXPECT_EQ(columns(conn, "budgets").size(), 47u);
  EXPECT_EQ(columns(conn, "spendings").size(), 46u);
}

// SQLite reports a default as the SQL text of its expression, so the expected values are strings
// even for numeric columns: "0" for aeat_attempts, and 'pending' with its own quotes. A null means
// that no default is declared, which differs from the declared empty string "''".
TEST_F(StorageSchemaTest, InvoiceColumnsHaveTheirTypesAndDefaults) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  // name, declared type, NOT NULL, default as PRAGMA table_info shows it.
  const std::vector<json> expected = {
      {"id", "INTEGER", 0, nullptr},
      {"invoice_series", "TEXT", 0, nullptr},
      {"invoice_number", "TEXT", 0, nullptr},
      {"full_invoice_number", "TEXT", 0, nullptr},
      {"issue_date", "DATE", 0, nullptr},
      {"due_date", "DATE", 0, nullptr},
      {"invoice_type", "TEXT", 0, nullptr},
      {"record_type", "TEXT", 0, nullptr},
      {"issuer_nif", "TEXT", 0, nullptr},
      {"issuer_name", "TEXT", 0, nullptr},
      {"recipient_nif", "TEXT", 0, nullptr},
      {"recipient_name", "TEXT", 0, nullptr},
      {"subtotal", "DECIMAL(10,2)", 0, nullptr},
      {"total_vat", "DECIMAL(10,2)", 0, nullptr},
      {"total_amount", "DECIMAL(10,2)", 0, nullptr},
      {"hash_value", "TEXT", 0, nullptr},
      {"previous_hash", "TEXT", 0, nullptr},
      {"generation_timestamp", "DATETIME", 0, nullptr},
      {"timezone_offset", "TEXT", 0, nullptr},
      {"invoice_data", "TEXT", 0, nullptr},
      {"xml_content", "TEXT", 0, nullptr},
      {"docx_path", "TEXT", 0, nullptr},
      {"pdf_path", "TEXT", 0, nullptr},
      {"aeat_status", "TEXT", 0, "'pending'"},
      {"aeat_csv", "TEXT", 0, nullptr},
      {"aeat_response", "TEXT", 0, nullptr},
      {"aeat_submitted_at", "DATETIME", 0, nullptr},
      {"created_at", "DATETIME", 0, "CURRENT_TIMESTAMP"},
      {"aeat_attempts", "INTEGER", 0, "0"},
      {"pdf_sha256", "TEXT", 0, nullptr},
      {"html_sha256", "TEXT", 0, nullptr},
      {"environment", "TEXT", 1, "'local_compliance'"},
      {"signed_xml", "TEXT", 0, nullptr},
      {"annulled", "INTEGER", 1, "0"},
      {"chain_seq", "INTEGER", 0, nullptr},
      {"stripe_link_id", "TEXT", 0, "''"},
      {"stripe_link_url", "TEXT", 0, "''"},
      {"stripe_link_amount", "REAL", 0, "0"},
      {"stripe_status", "TEXT", 0, "''"},
      {"stripe_updated_at", "TEXT", 0, "''"},
      {"stock_step", "TEXT", 0, nullptr},
      {"sync_uid", "TEXT", 0, nullptr},
      {"origin_device_id", "TEXT", 1, "''"},
      {"store_id", "TEXT", 1, "''"},
      {"sync_version", "INTEGER", 1, "1"},
      {"sync_updated_at", "TEXT", 0, nullptr},
      {"record_cuota_total", "TEXT", 0, nullptr},
      {"record_importe_total", "TEXT", 0, nullptr},
      {"number_key", "TEXT", 0, nullptr},
      {"corrects_key", "TEXT", 0, nullptr},
  };
  std::vector<json> actual;
  for (const json& row :
       conn.execute("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('invoices')")
           .rows) {
    actual.push_back(row);
  }
  // Stops the test when the sizes differ, since the loop below indexes both vectors by the length
  // of expected.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << i;
}

TEST_F(StorageSchemaTest, SecondStartLeavesSchemaByteIdentical) {
  { StorageService first(db_file()); }
  // The first store is closed by its braces before the dump, and so is the second, so the two
  // texts differ only if the second start changed the schema.
  const std::string before = dump_schema();
  // Two empty dumps would be equal too, so the comparison below means something only when the tool
  // has printed a schema.
  ASSERT_FALSE(before.empty());
  { StorageService second(db_file()); }
  EXPECT_EQ(dump_schema(), before);
  // The unique index covers own rows alone. Rows with a non-empty origin, with a type starting
  // with SEED or with type ANUL stand outside it and may repeat a number that an own invoice
  // already has.
  EXPECT_NE(before.find("CREATE UNIQUE INDEX ux_invoices_local_number ON invoices(issuer_nif, "
                        "invoice_series, invoice_number) WHERE origin_device_id = '' AND "
                        "invoice_type NOT LIKE 'SEED%' AND invoice_type != 'ANUL'"),
            std::string::npos);
  EXPECT_NE(before.find("UNIQUE (series, budget_number, origin_device_id)"), std::string::npos);
}

TEST_F(StorageSchemaTest, NewRowTakesDefaultsPositionAndUid) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  // Plain SQL gives just a number and a hash, bypassing the save methods. Whatever else the rows
  // hold was therefore filled in by the database side, including chain_seq and sync_uid, which do
  // not come from a constant default.
  conn.execute("INSERT INTO invoices (invoice_number, hash_value) VALUES ('1', 'H1')");
  conn.execute("INSERT INTO invoices (invoice_number, hash_value) VALUES ('2', 'H2')");
  conn.commit();
  // object(1) is the second row, keyed by column name. Reading the second one shows that chain_seq
  // counts on to 2, which the first row could not tell apart from a fixed 1.
  const json row = conn.execute(
                           "SELECT aeat_status, aeat_attempts, environment, annulled, "
                           "origin_device_id, store_id, sync_version, chain_seq, sync_uid "
                           "FROM invoices ORDER BY id")
                       .object(1);
  EXPECT_EQ(row["aeat_status"], "pending");
  EXPECT_EQ(row["aeat_attempts"], 0);
  EXPECT_EQ(row["environment"], "local_compliance");
  EXPECT_EQ(row["annulled"], 0);
  EXPECT_EQ(row["origin_device_id"], "");
  EXPECT_EQ(row["store_id"], "");
  EXPECT_EQ(row["sync_version"], 1);
  EXPECT_EQ(row["chain_seq"], 2);
  ASSERT_TRUE(row["sync_uid"].is_string());
  // The uid differs from row to row, so the test checks its length of 32 characters and not its
  // value.
  EXPECT_EQ(row["sync_uid"].get<std::string>().size(), 32u);
}

TEST_F(StorageSchemaTest, DatabaseFileAndFolderArePrivate) {
  StorageService store(db_file());
  // The mask keeps the nine permission bits and drops the set-id and sticky ones. The file must be
  // 0600 and its folder 0700, so group and others have no access even when the process has a
  // looser umask.
  EXPECT_EQ(fs::status(db_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root() / "db").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StorageSchemaTest, OldShapeDatabaseUpgradesInPlace) {
  // SQLite creates a missing file but not a missing folder, so the folder must exist before the
  // tool runs.
  fs::create_directories(fs::path(db_file()).parent_path());
  const auto made = qv::testing::run_command("sqlite3 '" + db_file() + "' < '" +
                                             qv::testing::fixture_dir() + "/store/old_shape.sql'");
  // A failed import would leave an empty or partial file, and the store would then be tested on
  // something other than the old shape.
  ASSERT_EQ(made.status, 0);
  StorageService store(db_file());
  Connection conn = store.get_connection();
  const auto rows = conn.execute(
      "SELECT id, aeat_status, environment, annulled, aeat_attempts, signed_xml, chain_seq, "
      "length(sync_uid), origin_device_id, sync_version FROM invoices ORDER BY id");
  ASSERT_EQ(rows.rows.size(), 3u);
  for (const json& r : rows.rows) {
    // The id is taken from the row itself, and chain_seq must equal it, so the old rows were
    // numbered in id order. The rest are the values given to columns on upgrade, with a
    // 32-character uid and no signed XML.
    EXPECT_EQ(r, (json{r[0], "Local", "local_compliance", 0, 0, nullptr, r[0], 32, "", 1}));
  }
  // SQLite cannot add a UNIQUE constraint to an existing table, so a table lacking it has to be
  // rebuilt. The count checks that both budgets come through, and the stored SQL below that the
  // constraint includes the origin.
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM budgets"), 2);
  EXPECT_NE(storage_schema::stored_table_sql(conn, "budgets")
                .find("UNIQUE (series, budget_number, origin_device_id)"),
            std::string::npos);
  EXPECT_EQ(conn.query_value("SELECT irpf_rate FROM issuers"), 15.0);
  // The blank key's "~1" is taken: the customer keeps its empty key.
  EXPECT_EQ(conn.query_value("SELECT nif FROM customers WHERE id = 1"), "");

  // Two own rows share issuer, series and number: the index waits, the duplicates are listed.
  EXPECT_TRUE(conn.query_value("SELECT name FROM sqlite_master WHERE name = ?",
                               {std::string(LOCAL_NUMBER_INDEX)})
                  .is_null());
  // The list is kept as JSON text in sync_state. It has one entry per clashing issuer, series and
  // number, here 000002 in series A with a count of 2.
  const json duplicates = json::parse(conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                                                       {std::string(NUMBER_DUPLICATES_KEY)})
                                          .get<std::string>());
  EXPECT_EQ(duplicates, json::parse(R"([{"issuer_nif": "B11111111", "series": "A",
                                        "number": "000002", "count": 2}])"));
  // The hash chain must still verify after the upgrade, so the added columns and filled values
  // must not disturb what the check reads.
  EXPECT_TRUE(store.verify_hash_chain());
  // The indexes of the growing reads come with the upgrade.
  for (const char* index : {"idx_invoices_next_number", "idx_invoices_series_number",
                            "idx_invoices_listing", "idx_invoices_environment_listing",
                            "idx_invoices_issue_date", "idx_invoices_issuer_issue_date",
                            "idx_invoices_unusual_issue_date", "idx_invoices_pending"}) {
    // Asking for the table name covers two things at once: a missing index gives null, and one on
    // another table gives another name.
    EXPECT_EQ(conn.query_value("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
                               "name = ?",
                               {std::string(index)}),
              "invoices")
        << index;
  }
  // While the unique index is absent, a third row with the duplicate number is still accepted. It
  // is deleted again at once so that just the original pair is left for the next step.
  conn.execute(
      "INSERT INTO invoices (invoice_series, invoice_number, issuer_nif, invoice_type, "
      "hash_value) VALUES ('A', '000002', 'B11111111', 'F1', 'H4')");
  conn.execute("DELETE FROM invoices WHERE hash_value = 'H4'");
  conn.commit();

  // Once the duplicate is gone the next start builds the index and clears the list.
  conn.execute("DELETE FROM invoices WHERE hash_value = 'H3'");
  // The removal must be committed before the next store opens: another connection would not see it
  // otherwise, and the open write transaction would block that store's own writes.
  conn.commit();
  { StorageService again(db_file()); }
  // With H3 gone the number is unique, so this start creates the index it had put off, and the
  // list of duplicates is removed from sync_state instead of being left as an empty array.
  EXPECT_FALSE(conn.query_value("SELECT name FROM sqlite_master WHERE name = ?",
                                {std::string(LOCAL_NUMBER_INDEX)})
                   .is_null());
  EXPECT_TRUE(conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                               {std::string(NUMBER_DUPLICATES_KEY)})
                  .is_null());
  // An upgraded file must settle as a new one does: one more start leaves its schema text
  // unchanged.
  const std::string schema = dump_schema();
  { StorageService third(db_file()); }
  EXPECT_EQ(dump_schema(), schema);
}

// A store whose in-flight marks predate their count of sends: the start adds the count, and a
// mark found there counts as one send.
TEST_F(StorageSchemaTest, InFlightMarksOfAnOlderStoreCountOneSend) {
  { StorageService fresh(db_file()); }
  {
    // Opens the file directly and not through StorageService, so no start-up step runs while the
    // table is put back into its one-column form.
    Connection conn = Connection::open(db_file());
    conn.execute("DROP TABLE aeat_in_flight");
    conn.execute("CREATE TABLE aeat_in_flight (invoice_id INTEGER NOT NULL PRIMARY KEY)");
    conn.execute("INSERT INTO aeat_in_flight (invoice_id) VALUES (7)");
    // Commits the old table and its mark before the connection closes, so that the store opened
    // next finds them.
    conn.commit();
  }
  StorageService store(db_file());
  Connection conn = store.get_connection();
  // The row must survive the added column: invoice 7 keeps its mark and, as the next check shows,
  // reads as one send and not as null or zero.
  EXPECT_EQ(columns(conn, "aeat_in_flight"), (std::vector<std::string>{"invoice_id", "sends"}));
  EXPECT_EQ(conn.query_value("SELECT sends FROM aeat_in_flight WHERE invoice_id = 7"), 1);
}

TEST_F(StorageSchemaTest, LocalRowsBecomeLocalOnceAndProductionPendingRowsStayPending) {
  // Each call constructs a store of its own, so reading the statuses is also a new start that runs
  // any step still due. The calls below are therefore the starts under test, not mere reads.
  auto statuses = [&] {
    StorageService store(db_file());
    return store.get_connection().execute("SELECT aeat_status FROM invoices ORDER BY id").rows;
  };
  {
    StorageService store(db_file());
    Connection conn = store.get_connection();
    // One row for each side of the rule: a production row waiting to be sent, and a local row
    // without a status.
    conn.execute(
        "INSERT INTO invoices (hash_value, environment, aeat_status) VALUES "
        "('p', 'production', 'pending'), ('l', 'local_compliance', NULL)");
    // A database of before the step.
    conn.execute("DELETE FROM schema_steps");
    // Emptying schema_steps makes the next start treat its one-time steps as not yet done. The
    // rows and this change must be committed before statuses() opens the file again.
    conn.commit();
  }
  // Just the local row is changed, from NULL to "Local". The production row must stay "pending",
  // or it would no longer count as waiting to be sent.
  EXPECT_EQ(statuses(), (std::vector<json>{json::array({"pending"}), json::array({"Local"})}));
  // Done once: a later start reads the rows without writing them.
  {
    StorageService store(db_file());
    Connection conn = store.get_connection();
    // Puts the local row back to a value the step might rewrite. As the step is now recorded in
    // schema_steps, the next start must leave "pending" in place.
    conn.execute("UPDATE invoices SET aeat_status = 'pending' WHERE hash_value = 'l'");
    conn.commit();
  }
  EXPECT_EQ(statuses(), (std::vector<json>{json::array({"pending"}), json::array({"pending"})}));
}

// Works on the constraints directly with SQL, so a refusal comes from the database itself and
// holds for whatever code writes to these tables.
TEST_F(StorageSchemaTest, BudgetNumbersAreUniquePerSeriesAndOrigin) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  const std::string insert =
      "INSERT INTO budgets (budget_number, series, issue_date, items_json, subtotal, iva_total, "
      "total_amount, origin_device_id) VALUES (?, ?, '2026-01-01', '[]', 0, 0, 0, ?)";
  conn.execute(insert, {"1", "A", ""});
  conn.execute(insert, {"1", "B", ""});
  // The same number and series is allowed when the origin differs, so a budget mirrored from
  // another device does not clash with an own one.
  conn.execute(insert, {"1", "A", "dev"});
  // This row repeats series, number and origin together, which is the combination the constraint
  // forbids. The connection stays usable after the failed insert, as the statements below rely on
  // it.
  EXPECT_THROW(conn.execute(insert, {"1", "A", ""}), utils::sqlite::IntegrityError);
  conn.execute("INSERT INTO app_users (username, display_name, role) VALUES ('Ana', 'A', 'admin')");
  // User names are unique without regard to case, so 'aNA' is refused once 'Ana' exists.
  EXPECT_THROW(conn.execute("INSERT INTO app_users (username, display_name, role) VALUES ('aNA', "
                            "'A', 'admin')"),
               utils::sqlite::IntegrityError);
  conn.execute(
      "INSERT INTO products (code, name, price, stock_quantity) VALUES ('p', 'P', 1, 2.5)");
  // A quantity may be fractional: 2.5 must come back as it was stored, neither rounded nor cut to
  // 2.
  EXPECT_EQ(conn.query_value("SELECT stock_quantity FROM products"), 2.5);
}

}  // namespace
}  // namespace qv::services
