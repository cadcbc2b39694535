/*
 * Checks how budgets are stored, numbered, listed, linked to invoices and rewritten, and how a
 * budgets table with the older uniqueness rule is rebuilt. Tests write through the store's calls
 * and then read the raw columns with SQL, so that defaults, versions and refused writes show in
 * the row itself. A local row has an empty origin_device_id; a row of another device is imitated
 * by filling that column afterwards, and the store's writers must leave such a row alone. The
 * migration tests create the old table first and then construct StorageService on it, as the
 * rebuild runs while it starts.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "services/store/storage_schema.h"
#include "services/store/storage_test_support.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

using testing::StoreTest;

class BudgetsTest : public StoreTest {
 protected:
  int64_t budget(const std::string& series, const std::string& number,
                 const std::string& kind = "budget") {
    return store().save_budget({{"budget_number", number},
                                {"series", series},
                                {"issue_date", "2026-02-01"},
                                {"items", json::array()},
                                {"doc_kind", kind}});
  }
  // Saves the budget as a local row first and then gives it a foreign origin. The number must
  // therefore be free among the local rows of the series at that moment, and is free for them
  // again afterwards.
  int64_t mirrored_budget(const std::string& series, const std::string& number) {
    const int64_t id = budget(series, number);
    exec("UPDATE budgets SET origin_device_id = 'dev-b', store_id = 'B' WHERE id = ?", {id});
    return id;
  }
};

TEST_F(BudgetsTest, SaveFillsTheDefaultsOfANewLocalRow) {
  set_sync_store_code("A");
  // doc_kind and banking are given as null and status and payment_method are left out, so the
  // defaults have to cover explicit nulls as well as missing keys. A stripe_link_percent of 0 also
  // counts as not given and becomes 100.
  const int64_t id = store().save_budget({{"budget_number", "0000001"},
                                          {"issue_date", "2026-02-01"},
                                          {"items", json::array({{{"description", "Diseño"}}})},
                                          {"doc_kind", nullptr},
                                          {"stripe_link_percent", 0},
                                          {"banking", nullptr}});
  const json row = this->row("SELECT * FROM budgets WHERE id = ?", {id});
  EXPECT_EQ(row["status"], "draft");
  EXPECT_EQ(row["payment_method"], "01");
  EXPECT_EQ(row["doc_kind"], "budget");
  EXPECT_EQ(row["stripe_link_percent"], 100.0);
  EXPECT_EQ(row["banking_json"], "{}");
  EXPECT_EQ(row["sync_uid"].get<std::string>().size(), 32u);
  EXPECT_EQ(row["store_id"], "A");
  EXPECT_EQ(row["origin_device_id"], "");
  EXPECT_EQ(row["sync_version"], 1);
  EXPECT_NE(row["items_json"].get<std::string>().find("Diseño"), std::string::npos);

  const json record = store().get_budget(id);
  EXPECT_EQ(record["items"][0]["description"], "Diseño");
  EXPECT_EQ(record["banking"], json::object());
  EXPECT_EQ(record["mirrored"], false);
  // Unreadable items_json must not make the whole budget unreadable: get_budget gives an empty
  // array for it.
  exec("UPDATE budgets SET items_json = '[' WHERE id = ?", {id});
  EXPECT_EQ(store().get_budget(id)["items"], json::array());
  EXPECT_TRUE(store().get_budget(999).is_null());

  EXPECT_THROW(store().save_budget({{"issue_date", "2026-02-01"}}), std::out_of_range);
  EXPECT_THROW(store().save_budget(
                   {{"budget_number", "2"}, {"issue_date", "2026-02-01"}, {"subtotal", "mucho"}}),
               std::invalid_argument);
}

TEST_F(BudgetsTest, NumberIsUniquePerSeriesAmongLocalRows) {
  budget("A", "0000001");
  budget("B", "0000001");
  EXPECT_THROW(budget("A", "0000001"), IntegrityError);
  // Once the B row has origin dev-b, its key (B, 0000001, dev-b) differs from the new local key
  // (B, 0000001, empty), so the next save is accepted and three rows remain.
  exec("UPDATE budgets SET origin_device_id = 'dev-b' WHERE series = 'B'");
  EXPECT_NO_THROW(budget("B", "0000001"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM budgets"), 3);
}

TEST_F(BudgetsTest, NextNumberFollowsTheHighestLocalNumberOfTheSeries) {
  struct Case {
    std::vector<std::string> local;
    std::vector<std::string> mirrored;
    std::string next;
  };
  // The next number is the highest leading integer plus one, padded to seven digits. So 12-B
  // counts as 12 and gives 0000013, ABC counts as 0 and gives 0000001, the mirrored 0000500 is
  // passed over, and 9999999 grows to eight digits instead of wrapping.
  const Case cases[] = {
      {{}, {}, "0000001"},
      {{"0000009", "0000010"}, {}, "0000011"},
      {{"0000003"}, {"0000500"}, "0000004"},
      {{"ABC"}, {}, "0000001"},
      {{"12-B"}, {}, "0000013"},
      {{"9999999"}, {}, "10000000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string series = "S" + std::to_string(++n);
    for (const std::string& number : c.local) budget(series, number);
    for (const std::string& number : c.mirrored) mirrored_budget(series, number);
    EXPECT_EQ(store().get_next_budget_number(series), c.next) << series;
  }
  // Budgets and proformas of one series share its sequence.
  budget("P", "0000001", "proforma");
  budget("P", "0000002", "budget");
  EXPECT_EQ(store().get_next_budget_number("P"), "0000003");
  EXPECT_EQ(store().get_next_budget_number(""), "0000001");
}

TEST_F(BudgetsTest, SeriesAndLookupByNumberSeeLocalRowsOnly) {
  budget("PRO-2025", "1", "proforma");
  budget("PRO-2026", "1", "proforma");
  budget("", "1", "proforma");
  budget("FAC-2026", "1");
  const int64_t unkind = budget("OLD", "1");
  exec("UPDATE budgets SET doc_kind = NULL WHERE id = ?", {unkind});
  mirrored_budget("MIR", "1");
  using V = std::vector<std::string>;
  EXPECT_EQ(store().get_budget_series("proforma"), (V{"PRO-2026", "PRO-2025"}));
  // An empty kind is read as budget here, and a NULL doc_kind counts as budget too, hence OLD. MIR
  // is missing because its row is mirrored.
  EXPECT_EQ(store().get_budget_series(""), (V{"OLD", "FAC-2026"}));

  const int64_t no_series = budget("", "0000007");
  mirrored_budget("", "0000008");
  EXPECT_EQ(store().find_budget_id("", "0000007"), no_series);
  EXPECT_TRUE(store().find_budget_id("", "0000008").is_null());
  // The lookup compares text: 7 does not match the stored 0000007.
  EXPECT_TRUE(store().find_budget_id("", "7").is_null());
}

TEST_F(BudgetsTest, ListsByKindWithSummaryRows) {
  budget("A", "1");
  const int64_t proforma = budget("A", "2", "proforma");
  const int64_t unkind = budget("A", "3");
  exec("UPDATE budgets SET doc_kind = NULL WHERE id = ?", {unkind});
  // Without arguments the list holds budgets alone: row 1 and the row with a NULL doc_kind, which
  // the summary reports as budget.
  EXPECT_EQ(store().list_budgets().size(), 2u);
  // An empty kind means every kind in this call, unlike in get_budget_series, where it means
  // budget.
  EXPECT_EQ(store().list_budgets({}, "", "").size(), 3u);
  const json proformas = store().list_budgets({}, "", "proforma");
  ASSERT_EQ(proformas.size(), 1u);
  EXPECT_EQ(proformas[0]["id"], proforma);
  EXPECT_EQ(proformas[0].size(), 18u);
  for (const json& summary : store().list_budgets()) EXPECT_EQ(summary["doc_kind"], "budget");
  EXPECT_EQ(store().list_budgets("sent").size(), 0u);
}

TEST_F(BudgetsTest, WritersTouchLocalRowsOnly) {
  SYNC_OUTBOX_ENABLED = true;
  const int64_t local = budget("A", "1");
  const int64_t mirrored = mirrored_budget("A", "2");
  // Drops the entries queued by the saves above, so that the count further down concerns the
  // refused writes.
  exec("DELETE FROM sync_outbox");

  EXPECT_TRUE(store().update_budget_status(local, "sent"));
  json row = this->row("SELECT * FROM budgets WHERE id = ?", {local});
  EXPECT_FALSE(row["sent_at"].is_null());
  EXPECT_TRUE(row["approved_at"].is_null());
  EXPECT_TRUE(store().update_budget_status(local, "approved"));
  row = this->row("SELECT * FROM budgets WHERE id = ?", {local});
  EXPECT_FALSE(row["approved_at"].is_null());
  EXPECT_TRUE(store().set_budget_derived(local, "PF-0000001", "converted"));
  // status is not a field this call may write. Alone it leaves nothing to do and the call returns
  // false; next to a link URL it is skipped and the URL is stored.
  EXPECT_FALSE(store().update_budget_stripe(local, {{"status", "paid"}}));
  EXPECT_TRUE(
      store().update_budget_stripe(local, {{"stripe_link_url", "https://x"}, {"status", "x"}}));
  row = this->row("SELECT * FROM budgets WHERE id = ?", {local});
  EXPECT_EQ(row["status"], "converted");
  EXPECT_EQ(row["stripe_link_url"], "https://x");
  // The insert gives version 1, and the two status changes, the derived number and the stripe link
  // add one each: 1 + 4 = 5. The refused stripe call adds nothing.
  EXPECT_EQ(row["sync_version"], 5);

  const json before = this->row("SELECT * FROM budgets WHERE id = ?", {mirrored});
  EXPECT_FALSE(store().update_budget_status(mirrored, "sent"));
  EXPECT_FALSE(store().set_budget_derived(mirrored, "X", "y"));
  EXPECT_FALSE(store().update_budget_stripe(mirrored, {{"stripe_link_id", "l"}}));
  EXPECT_FALSE(store().link_budget_to_invoice(mirrored, 1, "full"));
  EXPECT_FALSE(store().delete_budget(mirrored));
  EXPECT_EQ(this->row("SELECT * FROM budgets WHERE id = ?", {mirrored}), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox WHERE sync_uid = ?", {before["sync_uid"]}), 0);

  EXPECT_TRUE(store().delete_budget(local));
  EXPECT_TRUE(store().get_budget(local).is_null());
}

TEST_F(BudgetsTest, InvoiceLinksMarkTheConversionAndMapBack) {
  exec(
      "INSERT INTO invoices (id, sync_uid, invoice_type) VALUES (11, 'uid-11', 'F1'), "
      "(12, 'uid-12', 'F1')");
  const int64_t deposit = budget("A", "0000001");
  const int64_t one_shot = budget("", "0000002");
  // The result says whether the budget is now converted, not whether a link was written: initial
  // returns false although initial_invoice_uid is filled. An unknown slot such as half also
  // returns false.
  EXPECT_FALSE(store().link_budget_to_invoice(deposit, 11, "half"));
  EXPECT_FALSE(store().link_budget_to_invoice(deposit, 11, "initial"));
  json row = this->row("SELECT * FROM budgets WHERE id = ?", {deposit});
  EXPECT_EQ(row["initial_invoice_uid"], "uid-11");
  EXPECT_EQ(row["status"], "draft");
  EXPECT_TRUE(store().link_budget_to_invoice(deposit, 12, "final"));
  EXPECT_EQ(value("SELECT status FROM budgets WHERE id = ?", {deposit}), "converted");
  // No invoice has id 99. The link is stored all the same, with a NULL uid since there is no
  // invoice to take it from.
  EXPECT_TRUE(store().link_budget_to_invoice(one_shot, 99, "full"));
  row = this->row("SELECT * FROM budgets WHERE id = ?", {one_shot});
  EXPECT_EQ(row["final_invoice_id"], 99);
  EXPECT_TRUE(row["final_invoice_uid"].is_null());

  const auto links = store().get_invoice_budget_map();
  // Two budgets give three entries, keyed by invoice id: the deposit budget appears under 11 and
  // 12. The full link of the other budget sits in the final_invoice columns but comes back as
  // full.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links.at(11).label, "A-0000001");
  EXPECT_EQ(links.at(11).slot, "initial");
  EXPECT_EQ(links.at(12).slot, "final");
  EXPECT_EQ(links.at(99).label, "0000002");
  EXPECT_EQ(links.at(99).slot, "full");
}

TEST_F(BudgetsTest, AnUpdateRewritesTheRowInPlaceAndKeepsItWhenTheWriteFails) {
  SYNC_OUTBOX_ENABLED = true;
  exec("INSERT INTO invoices (id, sync_uid, invoice_type) VALUES (11, 'uid-11', 'F1')");
  const int64_t id = budget("A", "0000001");
  exec("UPDATE budgets SET signed_pdf_path = '/x/signed.pdf', sent_at = '2026-01-05' WHERE id = " +
       std::to_string(id));
  // Invoiced and paid since the editor read it, which its data does not show.
  ASSERT_FALSE(store().link_budget_to_invoice(id, 11, "initial"));
  store().update_budget_status(id, "initial_sent");
  store().update_budget_stripe(id, {{"stripe_paid_at", "2026-01-20"}, {"stripe_paid_amount", 50}});
  const json before = row("SELECT sync_uid, created_at FROM budgets WHERE id = ?", {id});
  // Reads the version carried by the queued upsert for this budget, found by its sync_uid; called
  // before and after the rewrite, it must grow by one.
  const auto version = [&] {
    return value(
        "SELECT version FROM sync_outbox WHERE table_name = 'budgets' AND op = "
        "'upsert' AND sync_uid = '" +
        before["sync_uid"].get<std::string>() + "'");
  };
  const json version_before = version();
  // Edits made from a stale copy: status, doc_kind, stripe_paid_at and initial_invoice_id
  // contradict the stored row and have to be ignored, while issue_date and banking are real
  // changes.
  const json edit = {{"budget_number", "0000001"},
                     {"series", "A"},
                     {"issue_date", "2026-02-02"},
                     {"items", json::array()},
                     {"banking", {{"iban", "ES9121000418450200051332"}}},
                     {"status", "draft"},
                     {"doc_kind", "proforma"},
                     {"stripe_paid_at", ""},
                     {"initial_invoice_id", nullptr}};
  EXPECT_EQ(store().replace_budget(id, edit), id);
  EXPECT_EQ(value("SELECT COUNT(*) FROM budgets"), 1);
  const json row = this->row("SELECT * FROM budgets WHERE id = ?", {id});
  EXPECT_EQ(row["issue_date"], "2026-02-02");
  EXPECT_EQ(row["banking_json"], R"({"iban": "ES9121000418450200051332"})");
  // Its identity and history stay; the signature of the old content does not.
  EXPECT_EQ(row["sync_uid"], before["sync_uid"]);
  EXPECT_EQ(row["created_at"], before["created_at"]);
  EXPECT_EQ(row["sent_at"], "2026-01-05");
  EXPECT_TRUE(row["signed_pdf_path"].is_null());
  // The invoice the budget became stays linked, with its identity for the hub, and its state
  // stays as the row held it.
  EXPECT_EQ(row["initial_invoice_id"], 11);
  EXPECT_EQ(row["initial_invoice_uid"], "uid-11");
  EXPECT_EQ(row["status"], "initial_sent");
  EXPECT_EQ(row["stripe_paid_at"], "2026-01-20");
  EXPECT_EQ(row["doc_kind"], "budget");
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'budgets' AND op = 'delete'"), 0);
  // Queued for the hub as a new version of the same budget.
  EXPECT_EQ(version(), version_before.get<int64_t>() + 1);

  // A write that fails leaves the stored row as it was.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON budgets BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  json other = edit;
  other["issue_date"] = "2026-03-03";
  // The trigger fires on UPDATE alone, so the exception also shows that the budget is rewritten by
  // an UPDATE and not by a delete and an insert.
  EXPECT_THROW(store().replace_budget(id, other), std::exception);
  EXPECT_EQ(this->row("SELECT issue_date FROM budgets WHERE id = ?", {id})["issue_date"],
            "2026-02-02");
  // The trigger has to go first, because mirrored_budget runs an UPDATE on budgets itself.
  exec("DROP TRIGGER refuse");

  // A row of another store, or an id no row has, is never written.
  const int64_t mirrored = mirrored_budget("M", "0000001");
  for (const int64_t target : {mirrored, int64_t{999}}) {
    EXPECT_THROW(store().replace_budget(target, {{"budget_number", "0000002"},
                                                 {"series", "M"},
                                                 {"issue_date", "2026-02-02"},
                                                 {"items", json::array()}}),
                 std::runtime_error);
  }
  // M still has its one mirrored row: a refused replace must not fall back to inserting a new
  // budget.
  EXPECT_EQ(value("SELECT COUNT(*) FROM budgets WHERE series = 'M'"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM budgets WHERE budget_number = '0000002'"), 0);
}

// Builds on an isolated directory and not on StoreTest, because the old table has to be in the
// file before a StorageService opens it.
class BudgetMigrationTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "old" / "invoices.db").string(); }
  // A database of an earlier version (the invoices table marks it as the program's) whose
  // budgets table still has the number unique on its own.
  void create_old_database() {
    std::filesystem::create_directories(root() / "old");
    auto conn = utils::sqlite::Connection::open(db_file());
    conn.execute(storage_schema::CREATE_INVOICES);
    conn.execute(storage_schema::CREATE_BUDGETS);
    // The ids 5 and 9 leave a gap, so a copy that numbered the rows anew would be noticed.
    conn.execute(
        "INSERT INTO budgets (id, budget_number, series, issue_date, items_json, "
        "subtotal, iva_total, total_amount) VALUES (5, '0000001', 'A', '2025-01-01', "
        "'[]', 1, 0.21, 1.21), (9, '0000002', 'A', '2025-01-02', '[]', 2, 0.42, 2.42)");
    conn.commit();
  }
  // The table's definition as the sqlite3 tool shows it.
  std::string stored_sql() {
    return qv::testing::run_command("sqlite3 '" + db_file() + "' '.schema budgets'").output;
  }
};

TEST_F(BudgetMigrationTest, RebuildKeepsRowsAndMovesUniquenessToTheSeries) {
  create_old_database();
  StorageService store(db_file());
  EXPECT_EQ(stored_sql().find("UNIQUE NOT NULL"), std::string::npos);
  EXPECT_NE(stored_sql().find("UNIQUE (series, budget_number, origin_device_id)"),
            std::string::npos);
  EXPECT_EQ(store.get_budget(9)["total_amount"], 2.42);
  EXPECT_EQ(store.get_next_budget_number("A"), "0000003");
  // Number 0000001 already exists in series A. The old rule would refuse it in B as well; the new
  // one refuses it in A alone.
  const json data = {{"budget_number", "0000001"}, {"series", "B"}, {"issue_date", "2026-01-01"}};
  EXPECT_NO_THROW(store.save_budget(data));
  json same = data;
  same["series"] = "A";
  EXPECT_THROW(store.save_budget(same), IntegrityError);
  // Once rebuilt, later starts change nothing.
  const std::string rebuilt = stored_sql();
  StorageService again(db_file());
  EXPECT_EQ(stored_sql(), rebuilt);
}

TEST_F(BudgetMigrationTest, FailedRebuildKeepsTheOldTableUntilTheNextStart) {
  create_old_database();
  {
    // A view on budgets makes the rename of the copy fail once the old table is dropped.
    auto conn = utils::sqlite::Connection::open(db_file());
    conn.execute("CREATE VIEW budget_view AS SELECT id FROM budgets");
  }
  std::ostringstream log;
  auto logger = utils::get_logger("services.storage_service");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // The sink is attached before the start that logs the failure and removed right after it, as it
  // writes to a stream local to this test.
  logger->sinks().push_back(sink);
  StorageService failed(db_file());
  logger->sinks().pop_back();
  EXPECT_NE(log.str().find("budgets uniqueness migration failed; keeping old schema"),
            std::string::npos);
  // The drop of the old table has to be undone together with the failed rename, so the old
  // definition and its rows are there again.
  EXPECT_NE(stored_sql().find("budget_number VARCHAR(64) UNIQUE NOT NULL"), std::string::npos);
  EXPECT_EQ(failed.get_budget(5)["budget_number"], "0000001");

  {
    auto conn = utils::sqlite::Connection::open(db_file());
    conn.execute("DROP VIEW budget_view");
  }
  // With the view gone, the next start tries the rebuild again and completes it; nothing kept from
  // the failed try may prevent that.
  StorageService next(db_file());
  EXPECT_NE(stored_sql().find("UNIQUE (series, budget_number, origin_device_id)"),
            std::string::npos);
  EXPECT_EQ(next.get_budget(9)["budget_number"], "0000002");
  auto conn = utils::sqlite::Connection::open(db_file());
  EXPECT_TRUE(
      conn.query_value("SELECT name FROM sqlite_master WHERE name = 'budgets_new'").is_null());
}

}  // namespace
}  // namespace qv::services
