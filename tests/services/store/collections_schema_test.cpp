#include "services/store/collections_storage.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "support/source_paths.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;
using utils::sqlite::IntegrityError;

class CollectionsSchemaTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Level and text only, with no time, so a test can compare the start of a line with fixed
    // words.
    sink_->set_pattern("%l - %v");
    // The logger is fetched by name and outlives the test, so the sink added here has to be taken
    // off again in TearDown.
    utils::get_logger("services.collections_storage")->sinks().push_back(sink_);
    // SQLite creates a missing database file but not its directory, and some tests open the file
    // without building a StorageService first.
    fs::create_directories(fs::path(db_file()).parent_path());
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.collections_storage")->sinks();
    // Removes this test's sink by pointer and leaves the logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    IsolatedTest::TearDown();
  }

  std::string db_file() const { return (root() / "db" / "invoices.db").string(); }
  std::vector<std::string> logged() const { return sink_->last_formatted(); }

  // Takes the first column of each row, which must be text: get<std::string>() throws on a number
  // or a null.
  static std::vector<std::string> names(Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    for (const json& row : conn.execute(sql).rows) out.push_back(row[0].get<std::string>());
    return out;
  }
  // Columns come in table order, so comparisons also check the order. A table that doesn't exist
  // gives an empty list, not an error.
  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    return names(conn, "SELECT name FROM pragma_table_info('" + table + "')");
  }
  // Looks only for the names listed here, so a new table or index needs an entry both in this
  // query and in ALL_OBJECTS. Sorting by name makes the result independent of creation order.
  static std::vector<std::string> collections_objects(Connection& conn) {
    return names(conn,
                 "SELECT name FROM sqlite_master WHERE name IN ('bank_statements', "
                 "'bank_movements', 'stripe_events_processed', 'payment_reminders', "
                 "'idx_payments_reference', 'idx_bank_movements_status', "
                 "'idx_bank_movements_invoice', 'idx_invoices_stripe_link', "
                 "'idx_stripe_events_processed_at', 'idx_payment_reminders_invoice') "
                 "ORDER BY name");
  }
  // The sqlite3 program reads the file from another process and so sees committed changes only.
  // Its dump holds the CREATE text of the whole database, not just of the collections objects.
  std::string dump_schema() const {
    return qv::testing::run_command("sqlite3 '" + db_file() + "' .schema").output;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

const std::vector<std::string> ALL_OBJECTS = {"bank_movements",
                                              "bank_statements",
                                              "idx_bank_movements_invoice",
                                              "idx_bank_movements_status",
                                              "idx_invoices_stripe_link",
                                              "idx_payment_reminders_invoice",
                                              "idx_payments_reference",
                                              "idx_stripe_events_processed_at",
                                              "payment_reminders",
                                              "stripe_events_processed"};

TEST_F(CollectionsSchemaTest, FreshStoreHasEverythingAndARerunIsSilent) {
  { StorageService store(db_file()); }
  Connection conn = Connection::open(db_file());
  EXPECT_EQ(collections_objects(conn), ALL_OBJECTS);
  EXPECT_EQ(columns(conn, "bank_statements"), statement_columns());
  EXPECT_EQ(columns(conn, "bank_movements"), movement_columns());
  EXPECT_EQ(columns(conn, "payment_reminders"), reminder_columns());
  EXPECT_EQ(names(conn,
                  "SELECT name FROM pragma_table_info('invoices') WHERE name LIKE 'stripe_%' "
                  "ORDER BY cid"),
            stripe_columns());
  // Lists the index columns in key order, which decides the lookups the index can serve:
  // source_type alone can use it, reference alone can't seek in it.
  EXPECT_EQ(names(conn, "SELECT name FROM pragma_index_info('idx_payments_reference')"),
            (std::vector<std::string>{"source_type", "source_id", "reference"}));
  EXPECT_TRUE(logged().empty());

  // Taken before both reruns, one direct and one through the StorageService constructor, so a
  // column or index added twice or rebuilt differently changes the text.
  const std::string before = dump_schema();
  init_collections_schema(conn);
  conn.commit();
  { StorageService again(db_file()); }
  EXPECT_EQ(dump_schema(), before);
  EXPECT_TRUE(logged().empty());
}

TEST_F(CollectionsSchemaTest, OldShapeGetsTheMissingColumnsAndKeepsItsTables) {
  ASSERT_EQ(qv::testing::run_command("sqlite3 '" + db_file() +
                                     "' < '" + qv::testing::fixture_dir() + "/store/collections_old_shape.sql'")
                .status,
            0);
  Connection conn = Connection::open(db_file());
  init_collections_schema(conn);
  conn.commit();

  // SQLite puts added columns at the end of a table, so the order here shows the old columns first
  // and the new ones after them.
  EXPECT_EQ(columns(conn, "invoices"),
            (std::vector<std::string>{"id", "invoice_number", "total_amount", "stripe_link_id",
                                      "stripe_link_url", "stripe_link_amount", "stripe_status",
                                      "stripe_updated_at"}));
  // The existing row reads the defaults of the added columns and keeps its link.
  EXPECT_EQ(
      conn.query_one("SELECT stripe_link_id, stripe_link_amount, stripe_status FROM invoices"),
      json::array({"plink_1", 0, ""}));
  EXPECT_EQ(columns(conn, "bank_movements"),
            (std::vector<std::string>{"id", "fingerprint", "amount"}));
  EXPECT_EQ(conn.query_value("SELECT fingerprint FROM bank_movements"), "fp-1");
  // The short table keeps its shape; an index over a missing column fails the bank group only.
  EXPECT_EQ(columns(conn, "bank_statements"), statement_columns());
  // ASSERT, because the next line indexes the list and would read past the end of an empty one.
  ASSERT_EQ(logged().size(), 1u);
  // rfind with position 0 tests for a prefix; what follows it is the error's own wording and isn't
  // compared.
  EXPECT_EQ(logged()[0].rfind("error - collections schema: bank tables failed: ", 0), 0u)
      << logged()[0];
  EXPECT_EQ(columns(conn, "payment_reminders"), reminder_columns());
  EXPECT_EQ(columns(conn, "stripe_events_processed").size(), 5u);
}

TEST_F(CollectionsSchemaTest, MissingCoreTablesFailOnlyTheirGroup) {
  Connection conn = Connection::open(db_file());
  init_collections_schema(conn);
  conn.commit();
  // No payments: the index group logs; no invoices: the link group adds nothing, silently.
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].rfind("error - collections schema: payments index failed: ", 0), 0u);
  // Eight of the ten objects: idx_payments_reference and idx_invoices_stripe_link are absent
  // because their tables are.
  EXPECT_EQ(collections_objects(conn),
            (std::vector<std::string>{
                "bank_movements", "bank_statements", "idx_bank_movements_invoice",
                "idx_bank_movements_status", "idx_payment_reminders_invoice",
                "idx_stripe_events_processed_at", "payment_reminders", "stripe_events_processed"}));
}

TEST_F(CollectionsSchemaTest, UniquenessIsFingerprintAndEventIdOnly) {
  { StorageService store(db_file()); }
  Connection conn = Connection::open(db_file());
  conn.execute("INSERT INTO bank_movements (fingerprint, amount) VALUES ('fp', 10)");
  EXPECT_THROW(conn.execute("INSERT INTO bank_movements (fingerprint, amount) VALUES ('fp', 99)"),
               IntegrityError);
  // The refused insert undoes only itself, so the first row is still there with 10 and not 99.
  EXPECT_EQ(conn.query_value("SELECT amount FROM bank_movements WHERE fingerprint = 'fp'"), 10.0);
  conn.execute("INSERT INTO stripe_events_processed (event_id) VALUES ('evt_1')");
  EXPECT_THROW(conn.execute("INSERT INTO stripe_events_processed (event_id) VALUES ('evt_1')"),
               IntegrityError);
  // The one-automatic-row rule belongs to the reminder log, not to the schema.
  conn.execute("INSERT INTO payment_reminders (invoice_id, offset_day) VALUES (1, 3), (1, 3)");
  // Neither inserted row names a kind, so a count of 2 also proves that the column defaults to
  // 'auto'.
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM payment_reminders WHERE kind = 'auto'"), 2);
  const json defaults = conn.query_one(
      "SELECT status, is_credit, invoice_id, matched_at FROM bank_movements WHERE fingerprint = "
      "'fp'");
  // The raw row holds is_credit as the number 1; turning it into true is the work of
  // collections_row.
  EXPECT_EQ(defaults, json::array({"unmatched", 1, nullptr, ""}));
}

// Columns and values pair up by position and stop at the shorter list: a column without a value
// gets no key, and a surplus value is dropped. Flags are picked by column name, so new_count stays
// 0 while is_credit 0 becomes false, and a null ok reads false.
TEST(CollectionsRow, FlagsBecomeBooleansAndOtherValuesStay) {
  struct Case {
    std::vector<std::string> cols;
    json row;
    json expected;
  };
  const std::vector<Case> cases = {
      {{"id", "is_credit", "amount"},
       {1, 1, 2.5},
       {{"id", 1}, {"is_credit", true}, {"amount", 2.5}}},
      {{"id", "is_credit"}, {2, 0}, {{"id", 2}, {"is_credit", false}}},
      {{"id", "ok", "error"}, {3, nullptr, ""}, {{"id", 3}, {"ok", false}, {"error", ""}}},
      {{"id", "ok"}, {4, 1}, {{"id", 4}, {"ok", true}}},
      {{"id", "file_name", "new_count"},
       {5, "n43.txt", 0},
       {{"id", 5}, {"file_name", "n43.txt"}, {"new_count", 0}}},
      {{"id", "iban"}, {6}, {{"id", 6}}},
      {{"id"}, {7, "surplus"}, {{"id", 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(collections_row(c.cols, c.row), c.expected) << c.row;
}

TEST_F(CollectionsSchemaTest, StampIsLocalWallClockAsPythonPrintsIt) {
  {
    qv::testing::ScopedEnv tz("TZ", "Pacific/Auckland");
    // The C library keeps the zone it last loaded, so a changed TZ needs tzset() to take effect.
    tzset();
    // Winter; summer, a day ahead of UTC; the hour that repeats when summer time ends.
    for (int64_t seconds : {1782950400, 1798761599, 1775309400, 1775313000}) {
      const utils::ScopedFakeClock clock{
          std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
      const auto python = qv::testing::run_command(
          "TZ=Pacific/Auckland /usr/bin/python3 -c \"import time; print(time.strftime('%Y-%m-%d "
          "%H:%M:%S', time.localtime(" +
          std::to_string(seconds) + ")), end='')\"");
      // The last two instants are 3600 seconds apart, yet both print 2026-04-05 02:30:00, first at
      // UTC+13 and then at UTC+12.
      EXPECT_EQ(collections_now(), python.output) << seconds;
    }
  }
  // Runs after the inner block has put TZ back, so later tests in the process get the former zone
  // again.
  tzset();
}

}  // namespace
}  // namespace qv::services
