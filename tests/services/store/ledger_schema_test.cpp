/*
 * Checks the ledger's tables, indexes and queue triggers on a real SQLite file under the test's
 * own root. Some tests let StorageService build the whole database and then look at the same file
 * through a second connection; others run create_ledger_tables or init_ledger_schema on a bare
 * connection to see what either does alone. The expectations rest on names and SQL in
 * sqlite_master, on rows of ledger_queue and on the IntegrityError that a refused insert raises. A
 * log sink attached before any schema code runs shows whether a run reported a failure.
 */
#include "services/store/ledger_schema.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;
using utils::sqlite::IntegrityError;

// SetUp and TearDown both reach the logger by its name, so the sink added for one test is found
// and taken out again after it. Without that, later tests would go on writing into this test's
// sink.
class LedgerSchemaTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The buffer holds the latest 32 messages and drops older ones, so counts taken from logged()
    // are exact only up to that number.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Level name, then message, as in "error - ledger schema failed". The test that expects a
    // failure matches this start, so the two must change together.
    sink_->set_pattern("%l - %v");
    utils::get_logger("services.ledger_schema")->sinks().push_back(sink_);
    // SQLite creates a missing database file but not a missing directory, so the directory has to
    // be there before the first open.
    fs::create_directories(root() / "db");
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.ledger_schema")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    IsolatedTest::TearDown();
  }
  std::string db_file() const { return (root() / "db" / "invoices.db").string(); }
  std::vector<std::string> logged() const { return sink_->last_formatted(); }

  // Rows come back sorted by name, so callers can compare the whole vector. The second LIKE drops
  // SQLite's automatic indexes, whose names, such as sqlite_autoindex_ledger_books_1, also contain
  // "ledger".
  static std::vector<std::string> names(Connection& conn, const std::string& type) {
    std::vector<std::string> out;
    for (const json& row : conn.execute("SELECT name FROM sqlite_master WHERE type = ? AND name "
                                        "LIKE '%ledger%' AND name NOT LIKE 'sqlite%' "
                                        "ORDER BY name",
                                        {type})
                               .rows) {
      out.push_back(row[0].get<std::string>());
    }
    return out;
  }
  // Flattens type, name and SQL of every schema object into one string, so that two snapshots
  // compare equal only if nothing was added, dropped or redefined between them. An empty schema
  // gives an empty string.
  static std::string master(Connection& conn) {
    return conn.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").rows.size() == 0
               ? ""
               : json(conn.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").rows)
                     .dump();
  }
  static int64_t queued(Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM ledger_queue").get<int64_t>();
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(LedgerSchemaTest, TheStoreCreatesEveryObjectAndARerunChangesNothing) {
  StorageService store(db_file());
  Connection conn = Connection::open(db_file());
  EXPECT_EQ(names(conn, "table"),
            (std::vector<std::string>{"ledger_accounts", "ledger_books", "ledger_entries",
                                      "ledger_issues", "ledger_lines", "ledger_party_transfers",
                                      "ledger_queue"}));
  EXPECT_EQ(names(conn, "index"),
            (std::vector<std::string>{"idx_ledger_entries_adjusts", "idx_ledger_entries_date",
                                      "idx_ledger_entries_live", "idx_ledger_entries_reversal",
                                      "idx_ledger_entries_source", "idx_ledger_lines_account",
                                      "idx_ledger_lines_entry"}));
  const std::vector<std::string> triggers = names(conn, "trigger");
  // Five source tables times three events. Together with the loop below, which looks up all
  // fifteen names, the count leaves no room for an extra trigger.
  EXPECT_EQ(triggers.size(), 15u);
  for (const char* table :
       {"invoices", "spendings", "payments", "bank_movements", "customer_corrections"}) {
    for (const char* event : {"insert", "update", "delete"}) {
      EXPECT_NE(std::find(triggers.begin(), triggers.end(),
                          std::string("trg_ledger_") + table + "_" + event),
                triggers.end());
    }
  }
  // The full text is compared because its parts matter: the WHEN clause keeps the trigger idle
  // until a book exists, OLD.id is the only row a delete offers, and ON CONFLICT DO NOTHING keeps
  // a document listed once. Movements are queued under the source type 'payout', not under their
  // table's name.
  EXPECT_EQ(conn.query_value("SELECT sql FROM sqlite_master WHERE name = "
                             "'trg_ledger_bank_movements_delete'"),
            "CREATE TRIGGER trg_ledger_bank_movements_delete AFTER DELETE ON "
            "bank_movements WHEN EXISTS (SELECT 1 FROM ledger_books) BEGIN INSERT INTO "
            "ledger_queue (source_type, source_id) VALUES ('payout', OLD.id) ON CONFLICT DO "
            "NOTHING; END");
  // Books that begin with this release have no earlier entries to adjust.
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM schema_steps WHERE name LIKE "
                             "'ledger_adjustments_%'"),
            4);
  const std::string before = master(conn);
  init_ledger_schema(conn);
  EXPECT_EQ(master(conn), before);
  // The sink was attached in SetUp, so this covers both the store's own run and the rerun above.
  EXPECT_TRUE(logged().empty());
}

// create_ledger_tables makes four of the seven ledger tables and no triggers, so it needs none of
// the invoice or payment tables to exist.
TEST_F(LedgerSchemaTest, BookTablesAloneOnAnEmptyDatabase) {
  Connection conn = Connection::open(db_file());
  create_ledger_tables(conn);
  EXPECT_EQ(names(conn, "table"), (std::vector<std::string>{"ledger_accounts", "ledger_books",
                                                            "ledger_entries", "ledger_lines"}));
  EXPECT_TRUE(names(conn, "trigger").empty());
  const std::string before = master(conn);
  create_ledger_tables(conn);
  EXPECT_EQ(master(conn), before);
}

// A trigger cannot be created on a missing table. With three of the five source tables present,
// nine triggers (3 x 3) are made before the step reaches bank_movements; they and six tables stay,
// and the failure is logged instead of thrown.
TEST_F(LedgerSchemaTest, WithoutBankMovementsTheStepStopsAtItsFirstTriggerAndLogs) {
  Connection conn = Connection::open(db_file());
  for (const char* table : {"invoices", "spendings", "payments"}) {
    conn.execute(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY AUTOINCREMENT)");
  }
  init_ledger_schema(conn);
  EXPECT_EQ(names(conn, "table").size(), 6u);
  EXPECT_EQ(names(conn, "trigger").size(), 9u);
  ASSERT_EQ(logged().size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message is free to vary.
  EXPECT_EQ(logged()[0].rfind("error - ledger schema failed", 0), 0u) << logged()[0];
}

TEST_F(LedgerSchemaTest, WritesAreQueuedOnceABookExistsWhateverTheIssuer) {
  StorageService store(db_file());
  Connection conn = Connection::open(db_file());
  // The invoice number is the count of rows so far, so two invoices in the table together get "0"
  // and "1".
  auto insert_invoice = [&](const std::string& issuer) {
    conn.execute(
        "INSERT INTO invoices (issuer_nif, invoice_number) VALUES (?, ?)",
        {issuer, std::to_string(conn.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>())});
    conn.commit();
    return conn.last_insert_rowid();
  };
  // No book: nothing queued by any write.
  const int64_t quiet = insert_invoice("B1");
  conn.execute("UPDATE invoices SET issuer_nif = 'B2' WHERE id = ?", {quiet});
  conn.execute("DELETE FROM invoices WHERE id = ?", {quiet});
  conn.commit();
  EXPECT_EQ(queued(conn), 0);

  conn.execute(
      "INSERT INTO ledger_books (issuer_nif, template, start_date) VALUES ('B1', 'generic', "
      "'2024-01-01')");
  conn.commit();
  // The only book belongs to B1, yet this B9 invoice must be queued too: the triggers ask whether
  // any book exists, not whose it is.
  const int64_t first = insert_invoice("B9");  // another issuer's
  const int64_t second = insert_invoice("B1");
  conn.execute("UPDATE invoices SET issuer_nif = 'B3' WHERE id = ?", {first});
  conn.execute("UPDATE invoices SET issuer_nif = 'B4' WHERE id = ?", {first});
  conn.execute("DELETE FROM invoices WHERE id = ?", {first});
  conn.execute("INSERT INTO spendings (issuer_nif) VALUES ('B1')");
  const int64_t spending = conn.last_insert_rowid();
  conn.execute("DELETE FROM spendings WHERE id = ?", {spending});
  conn.execute(
      "INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('invoice', 1, "
      "'in', 5)");
  const int64_t payment = conn.last_insert_rowid();
  conn.execute("DELETE FROM payments WHERE id = ?", {payment});
  conn.execute("INSERT INTO bank_movements (fingerprint, status) VALUES ('f1', 'ignored')");
  const int64_t movement = conn.last_insert_rowid();
  conn.commit();
  // The first invoice was inserted, updated twice and deleted, four writes in all, and has one
  // row. Deleted documents stay queued, and rowid order shows when a document was first listed, so
  // the later writes did not move it.
  EXPECT_EQ(
      json(conn.execute("SELECT source_type, source_id FROM ledger_queue ORDER BY rowid").rows),
      json::array({json::array({"invoice", first}), json::array({"invoice", second}),
                   json::array({"spending", spending}), json::array({"payment", payment}),
                   json::array({"payout", movement})}));
  ;

  // A rolled-back write leaves no queue row.
  conn.execute("DELETE FROM ledger_queue");
  conn.commit();
  // The trigger's insert belongs to the same transaction as the movement, so the rollback takes
  // both away.
  conn.execute("INSERT INTO bank_movements (fingerprint, status) VALUES ('f2', 'payout')");
  conn.rollback();
  EXPECT_EQ(queued(conn), 0);
}

TEST_F(LedgerSchemaTest, TheStoreRefusesTwoSidedLinesSecondLiveEntriesAndSecondReversals) {
  StorageService store(db_file());
  Connection conn = Connection::open(db_file());
  // The two link columns are passed as json so that nullptr is bound as SQL NULL, which marks an
  // entry that reverses or adjusts nothing.
  auto entry = [&](const std::string& type, int64_t source, const std::string& kind, json reverses,
                   json adjusts = nullptr) {
    conn.execute(
        "INSERT INTO ledger_entries (issuer_nif, entry_date, source_type, source_id, kind, "
        "reverses_entry_id, adjusts_entry_id) VALUES ('B1', '2024-01-01', ?, ?, ?, ?, ?)",
        {type, source, kind, reverses, adjusts});
    return conn.last_insert_rowid();
  };
  // The three refused shapes are an amount on both sides, a negative debit and a negative credit.
  for (const auto& [debit, credit] : {std::pair{5, 5}, std::pair{-1, 0}, std::pair{0, -1}}) {
    EXPECT_THROW(conn.execute("INSERT INTO ledger_lines (entry_id, account_code, debit_cents, "
                              "credit_cents) VALUES (1, '430', ?, ?)",
                              {debit, credit}),
                 IntegrityError);
  }
  const int64_t live = entry("invoice", 7, "post", nullptr);
  // The kind makes no difference here: without a link to the entry it adjusts, this would be a
  // second live entry for invoice 7.
  EXPECT_THROW(entry("invoice", 7, "adjustment", nullptr), IntegrityError);
  // Beside its live entry a document may have one adjusting entry of it, never two.
  entry("invoice", 7, "adjustment", nullptr, live);
  EXPECT_THROW(entry("invoice", 7, "adjustment", nullptr, live), IntegrityError);
  entry("invoice", 0, "post", nullptr);  // carried over by a split: many share id 0
  entry("invoice", 0, "post", nullptr);
  entry("manual", 0, "post", nullptr);
  entry("manual", 0, "post", nullptr);
  // A reversal may stand beside the entry it reverses, even though that one is not marked reversed
  // yet; a second reversal of the same entry may not.
  entry("invoice", 7, "reversal", live);
  EXPECT_THROW(entry("invoice", 7, "reversal", live), IntegrityError);
  // Marking the old entry as reversed frees the document's place, so a new post for invoice 7 is
  // accepted.
  conn.execute("UPDATE ledger_entries SET reversed = 1 WHERE id = ?", {live});
  EXPECT_NO_THROW(entry("invoice", 7, "post", nullptr));
}

}  // namespace
}  // namespace qv::services
