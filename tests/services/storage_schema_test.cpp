/*
 * Pins down the database that a StorageService leaves on disk when it is constructed on a file
 * path. Each test builds the service on a file inside its own isolated root, then looks at the
 * result from outside the service's own methods: through a raw connection, through the sqlite3
 * command-line tool or through the file system. The expected columns are written out by hand, so a
 * change to the schema has to be made here too. Together the tests cover the layout, a repeated
 * start, the values a sparse insert receives and the permissions.
 */
#include "services/storage_schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "services/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

class StorageSchemaTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "db" / "invoices.db").string(); }

  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    for (const json& row : conn.execute("PRAGMA table_info(" + table + ")").rows) {
      // table_info answers one row per column, with the position in field 0 and the name in field
      // 1.
      names.push_back(row[1].get<std::string>());
    }
    return names;
  }

  // The .schema of the database, as the sqlite3 tool prints it.
  std::string dump_schema() const {
    // Runs in a separate process on the file itself, so it needs the sqlite3 tool installed. The
    // quotes keep a path with spaces as one argument.
    return qv::testing::run_command("sqlite3 '" + db_file() + "' .schema").output;
  }
};

// One table and the exact, ordered list of names it must have.
struct ColumnCase {
  std::string table;
  std::vector<std::string> names;
};

TEST_F(StorageSchemaTest, FreshDatabaseHasEveryColumnInOrder) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  // Columns that several tables share, in this order. Where a table has them they follow its own
  // columns, so invoices is 38 names plus these 5, 43 in all.
  const std::vector<std::string> replication = {"sync_uid", "origin_device_id", "store_id",
                                                "sync_version", "sync_updated_at"};
  // Takes the base list by value, so it appends to a copy. Calls can be nested: payments is 10
  // names, then the 5 shared ones, then source_uid, which puts source_uid last at position 16.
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
                         "environment",
                         "signed_xml",
                         "annulled",
                         "chain_seq",
                         "stripe_link_id",
                         "stripe_link_url",
                         "stripe_link_amount",
                         "stripe_status",
                         "stripe_updated_at"},
                        replication)},
      {"eventos",
       with({"id", "issuer_nif", "event_type", "event_detail", "hash_value", "previous_hash",
             "previous_event_id", "is_first_record", "generation_timestamp", "timezone_offset",
             "system_info", "signed_xml", "created_at"},
            replication)},
      {"eventos_resumen",
       {"id", "issuer_nif", "kind", "accumulated_seconds", "last_tick_iso", "period_start",
        "period_end", "event_counts", "created_at"}},
      {"invoice_series_catalog", {"id", "series", "issuer_nif", "created_at"}},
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
        "invoice_data", "xml_content", "aeat_status", "aeat_response", "superseded_at"}},
      {"sync_outbox", {"id", "table_name", "sync_uid", "op", "version", "queued_at"}},
  };
  // Vectors compare by order as well as content, so a swapped pair fails like a lacking column.
  // EXPECT lets the loop go on, and the table's name in the message tells which one differs.
  for (const ColumnCase& c : cases) {
    EXPECT_EQ(columns(conn, c.table), c.names) << c.table;
  }
  // Counts of the tables whose every column the start-up owns.
  EXPECT_EQ(columns(conn, "customers").size(), 20u);
  // A count notices a column added or dropped, but not one renamed or moved.
  EXPECT_EQ(columns(conn, "budgets").size(), 43u);
  EXPECT_EQ(columns(conn, "spendings").size(), 44u);
}

// Each service lives in its own block, so it is destroyed before the schema is read. Comparing the
// whole text also catches a table or index that the second start rebuilds with other wording or in
// another order.
TEST_F(StorageSchemaTest, SecondStartLeavesSchemaByteIdentical) {
  { StorageService first(db_file()); }
  const std::string before = dump_schema();
  // Without this stop, a tool that printed nothing both times would make the comparison below pass
  // on two empty strings.
  ASSERT_FALSE(before.empty());
  { StorageService second(db_file()); }
  EXPECT_EQ(dump_schema(), before);
  // The match is on literal text, spacing included. The condition makes the index partial: rows
  // from another device, SEED types and ANUL records are outside it, so an ANUL record may carry
  // the same issuer, series and number as an ordinary invoice.
  EXPECT_NE(before.find("CREATE UNIQUE INDEX ux_invoices_local_number ON invoices(issuer_nif, "
                        "invoice_series, invoice_number) WHERE origin_device_id = '' AND "
                        "invoice_type NOT LIKE 'SEED%' AND invoice_type != 'ANUL'"),
            std::string::npos);
  // With the device in the key, two devices can each hold the same series and budget number.
  EXPECT_NE(before.find("UNIQUE (series, budget_number, origin_device_id)"), std::string::npos);
}

// The inserts name just two columns, so whatever else the row holds was filled in by the schema
// itself.
TEST_F(StorageSchemaTest, NewRowTakesDefaultsPositionAndUid) {
  StorageService store(db_file());
  Connection conn = store.get_connection();
  conn.execute("INSERT INTO invoices (invoice_number, hash_value) VALUES ('1', 'H1')");
  conn.execute("INSERT INTO invoices (invoice_number, hash_value) VALUES ('2', 'H2')");
  conn.commit();
  // object(1) is the second row, counting from zero. Reading the second one shows that chain_seq
  // advances: it must be 2 there, which a constant default of 1 would not give.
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
  // Stops here if the value is null, since get<std::string>() on a null would throw instead of
  // reporting a plain failure.
  ASSERT_TRUE(row["sync_uid"].is_string());
  EXPECT_EQ(row["sync_uid"].get<std::string>().size(), 32u);
}

// The file must be 0600 and its folder 0700. Masking with perms::all keeps the nine read, write
// and execute bits, so a setgid bit inherited from a parent folder does not matter.
TEST_F(StorageSchemaTest, DatabaseFileAndFolderArePrivate) {
  StorageService store(db_file());
  EXPECT_EQ(fs::status(db_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root() / "db").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace qv::services
