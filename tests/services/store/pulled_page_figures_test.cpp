// A pulled page's rows are put in their periods' figures by one fold before its commit: after
// each page, nothing is left held for the fold, and the kept figures are those a copy of the
// store counts again from its rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "storage_test_support.h"
#include "support/database_copy.h"
#include "support/pulled_records.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {
namespace {

// The first four columns are the key that expect_figures_as_a_recount looks rows up by, so it
// reads them as row[0] to row[3]; keep them first. The text ends without a condition so that a
// WHERE can be appended to it.
constexpr const char* FIGURES =
    "SELECT kind, store_key, year, period, row_count, odd_values, n1, a1, r1, i1, n2, a2, r2, i2, "
    "n3, a3, r3, i3 FROM invoice_period_figures";

class PulledPageFiguresTest : public StoreTest {
 protected:
  // The flags are set after the base set-up and put each test in the store role with sync enabled,
  // the state in which pulled pages are applied here.
  void SetUp() override {
    StoreTest::SetUp();
    hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}, {"store_code", "a1"}});
  }

  // Every amount follows from the subtotal at 21 % VAT: 100.1 gives 21.021 of VAT and a total of
  // 121.121, left unrounded. The same amounts go into the columns and into the dumped
  // invoice_data, so both tell one story. The date is passed through as given and may carry a
  // time. A "delete" still brings a full payload.
  static json invoice(const std::string& uid, int version, const std::string& date, double subtotal,
                      const std::string& op = "upsert") {
    const json data = {
        {"subtotal", subtotal},
        {"total_vat", subtotal * 0.21},
        {"total_amount", subtotal * 1.21},
        {"items", json::array({{{"quantity", 1}, {"unit_price", subtotal}, {"vat_rate", 21}}})}};
    return qv::testing::pulled_record("invoices", uid,
                                      {{"invoice_number", uid},
                                       {"invoice_series", "Z"},
                                       {"issuer_nif", "B99999999"},
                                       {"invoice_type", "F1"},
                                       {"hash_value", "H" + uid},
                                       {"issue_date", date},
                                       {"subtotal", subtotal},
                                       {"total_vat", subtotal * 0.21},
                                       {"total_amount", subtotal * 1.21},
                                       {"invoice_data", data.dump()}},
                                      version, op);
  }
  // Here the total is given and the base is worked back from it, the reverse of invoice(): a total
  // of 60.5 gives a base of 50 and 10.5 of VAT.
  static json spending(const std::string& uid, int version, const std::string& date, double total) {
    return qv::testing::pulled_record("spendings", uid,
                                      {{"concept", "pulled " + uid},
                                       {"issue_date", date},
                                       {"base", total / 1.21},
                                       {"vat_amount", total - total / 1.21},
                                       {"total", total}},
                                      version);
  }

  // The kept figures beside those of a copy whose kept figures are dropped and counted again:
  // each figure kept up to date is the recount's, and the recount has no period the store left
  // out (a stale one is counted again when read).
  void expect_figures_as_a_recount(const std::string& after) {
    // A row still in this table would mean the page was committed before its fold had put
    // everything in.
    EXPECT_EQ(value("SELECT COUNT(*) FROM period_figures_folds"), 0) << after;
    const std::filesystem::path copy = root() / "recount.db";
    // The test calls this after each page under the same file name, so the previous copy has to go
    // before a new one is made.
    std::filesystem::remove(copy);
    qv::testing::copy_database(db_file(), copy);
    {
      // With its schema record gone, the copy's kept figures count as unmade and the next start
      // builds them from the rows. The inner scope closes this connection, after its commit,
      // before StorageService opens the same file.
      utils::sqlite::Connection forget = conn_of(copy);
      forget.execute("DELETE FROM kept_figures_schema");
      forget.commit();
    }
    { StorageService recounted(copy.string()); }
    // The store's side is limited to rows that are not stale, since a stale row may hold old
    // numbers until it is read. The recount is taken whole, as it is the reference.
    const utils::sqlite::Rows kept = conn().execute(std::string(FIGURES) + " WHERE stale = 0");
    const utils::sqlite::Rows recount = conn_of(copy).execute(FIGURES);
    std::vector<json> kept_rows(kept.rows.begin(), kept.rows.end());
    std::vector<json> recount_rows(recount.rows.begin(), recount.rows.end());
    // Rows are compared as whole JSON arrays, so each sum must be equal to the last digit, not
    // merely close. The search makes the order in which the two databases return their rows
    // irrelevant.
    for (const json& row : kept_rows) {
      EXPECT_NE(std::find(recount_rows.begin(), recount_rows.end(), row), recount_rows.end())
          << after << ": kept " << row.dump();
    }
    // The other direction compares keys alone and leaves out the stale condition: a stale row
    // still proves that the store knows the period. A count of 0 is a period left out, and more
    // than 1 is a period kept twice.
    for (const json& row : recount_rows) {
      const json key = {row[0], row[1], row[2], row[3]};
      const json stored = conn().query_value(
          "SELECT COUNT(*) FROM invoice_period_figures WHERE kind = ? AND store_key = ? AND "
          "year = ? AND period = ?",
          {row[0], row[1], row[2], row[3]});
      EXPECT_EQ(stored, 1) << after << ": counted again " << key.dump();
    }
  }

  // Opens the copy by path, whereas conn() reads the store under test.
  static utils::sqlite::Connection conn_of(const std::filesystem::path& path) {
    return utils::sqlite::Connection::open(path.string());
  }
};

// The pages build on each other in one store, so their order matters. Invoice "a" goes from
// January (version 1) to March (2), then within one page to January again (3) and to December (4).
// Each move has to take its amounts out of the old month and put them in the new one.
TEST_F(PulledPageFiguresTest, EachPagesFiguresAreThoseOfItsRowsCountedAgain) {
  // An invoice issued here, in the periods the pages write to.
  store().save_invoice(make_invoice({.number = "000001", .issue_date = {2026, 2, 10}}), "H1");
  struct Page {
    std::string what;
    std::vector<json> records;
  };
  const std::vector<Page> pages = {
      {"new rows of several months and a spending",
       {invoice("a", 1, "2026-01-14", 100.1), invoice("b", 1, "2026-02-14", 50.0),
        invoice("c", 1, "2026-02-10T09:30:00", 20.05), spending("s", 1, "2026-02-03", 60.5)}},
      {"a row changed and moved to another month, one deleted, one older version",
       {invoice("a", 2, "2026-03-01", 80.0), invoice("b", 2, "2026-02-14", 0, "delete"),
        invoice("c", 1, "2026-05-10", 999.0)}},
      {"a row stored then changed, another stored then deleted, in the same page",
       {invoice("d", 1, "2026-04-04", 10.0), invoice("d", 2, "2026-06-04", 12.5),
        invoice("e", 1, "2026-04-05", 7.0), invoice("e", 2, "2026-04-05", 0, "delete"),
        invoice("f", 1, "2026-04-06", 3.3), spending("s", 2, "2026-07-03", 70.0)}},
      {"a deleted row stored again, a row changed twice",
       {invoice("b", 3, "2026-08-14", 55.0), invoice("a", 3, "2026-01-02", 81.0),
        invoice("a", 4, "2026-12-31T23:00:00", 82.0)}},
  };
  for (const Page& page : pages) {
    const json counters = store().apply_remote_batch(page.records);
    // Without this check a refused record could leave both sides equal and the page would prove
    // nothing. The second page's "c", sent again with the version already stored, is not counted
    // as rejected either.
    EXPECT_EQ(counters["rejected"], 0) << page.what << ": " << counters.dump();
    expect_figures_as_a_recount(page.what);
  }
  // A page rolled back whole, at an own invoice under a taken number, keeps nothing of its rows,
  // held or put in.
  const auto own = [](const std::string& uid) {
    // The origin equals the device id passed to apply_remote_page, which makes the record this
    // device's own. All such records share number 000009 with the same series and issuer, while
    // uid and hashes differ, so a second one collides on the number alone.
    json rec = invoice(uid, 1, "2026-09-09", 5.0);
    rec["origin_device_id"] = "dev-me";
    rec["payload"]["invoice_number"] = "000009";
    rec["payload"]["previous_hash"] = "H-before-" + uid;
    return rec;
  };
  // The first own invoice takes the number, which sets up the collision below.
  ASSERT_EQ(store().apply_remote_page({own("own-1")}, true, nullptr, "dev-me").state,
            RemotePage::State::committed);
  // Read after own-1 is committed, so its September figures belong to the state that must survive.
  const utils::sqlite::Rows before = conn().execute(FIGURES);
  // The harmless "g" stands before the colliding record in the page, so there is earlier work for
  // the rollback to undo.
  EXPECT_EQ(store()
                .apply_remote_page({invoice("g", 1, "2026-09-09", 5.0), own("own-2")}, true,
                                   nullptr, "dev-me")
                .state,
            RemotePage::State::number_collision);
  // This comparison covers stale rows too, so even a mark left on a September row by the undone
  // page would show if it altered a figure or added a row.
  EXPECT_EQ(conn().execute(FIGURES).rows, before.rows);
  expect_figures_as_a_recount("a page rolled back");
}

}  // namespace
}  // namespace qv::services::testing
