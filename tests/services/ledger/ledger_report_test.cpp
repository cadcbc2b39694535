// The ledger's read side and year end over a real book: journal, account ledger and trial
// balance agree with each other and with python3's sums of the stored lines; the close and
// reopen ladders, their race and their dates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"

namespace qv::services::testing {
namespace {

class ReportTest : public RulesTest {
 protected:
  // Posts one two-line entry, debit first, and hands back the whole answer because seed() needs
  // the new entry's id. The check is an EXPECT since a gtest ASSERT can't be used in a function
  // that returns a value.
  json manual(const std::string& date, const std::string& debit, const std::string& credit,
              const std::string& amount, const std::string& issuer = ISSUER) {
    const json answer =
        ledger().create_manual_entry(issuer, date, "M " + date,
                                     json::array({{{"account", debit}, {"debit", amount}},
                                                  {{"account", credit}, {"credit", amount}}}));
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    return answer;
  }
  // A small book over two years: sales, expenses, a payment and a reversed entry.
  void seed() {
    activate();
    manual("2024-01-10", "430", "700", "121.10");
    manual("2024-02-11", "629", "400", "40.05");
    manual("2024-03-12", "5720", "430", "100");
    // This entry and its reversal of 13 March both stay in the book: the journal counts six
    // entries instead of four, while the balances of 629 and 400 don't move.
    const json wrong = manual("2024-03-12", "629", "400", "9.99");
    ASSERT_TRUE(ledger()
                    .reverse_entry(ISSUER, wrong["entry"]["id"].get<int64_t>(), "2024-03-13")["ok"]
                    .get<bool>());
    // The one entry of 2025, which lets the tests see numbers start again at 1, an opening brought
    // forward and an amount kept out of the 2024 result.
    manual("2025-01-05", "430", "705", "10.01");
  }
};

TEST_F(ReportTest, ReportsAgreeWithEachOtherAndWithTheStoredLines) {
  seed();
  const json tb = reports().trial_balance(ISSUER);
  ASSERT_TRUE(tb["ok"].get<bool>()) << tb.dump();
  EXPECT_TRUE(tb["balanced"].get<bool>());
  // Python gets the database path as a JSON string on stdin and lets SQL sum the stored cents. The
  // query needs no issuer filter because this test has a single book.
  const json python = run_python(root(), R"(
import json, sqlite3, sys
db = sqlite3.connect(json.load(sys.stdin))
out = {}
for code, d, c in db.execute('SELECT account_code, SUM(debit_cents), SUM(credit_cents) FROM ledger_lines GROUP BY account_code'):
    out[code] = [d, c]
print(json.dumps(out))
)",
                                 json(db_file()));
  // The loop walks the service's rows only, so an account that python alone finds would go
  // unnoticed without this size check.
  ASSERT_EQ(tb["rows"].size(), python.size());
  for (const json& row : tb["rows"]) {
    const json& want = python[row["account"].get<std::string>()];
    EXPECT_EQ(to_cents(row["debit"]), want[0].get<int64_t>()) << row.dump();
    EXPECT_EQ(to_cents(row["credit"]), want[1].get<int64_t>()) << row.dump();
    // The account ledger's closing equals the trial balance of the account.
    const json led = reports().account_ledger(ISSUER, row["account"], "", "", "", false);
    EXPECT_EQ(to_cents(led["closing"]), to_cents(row["balance"])) << row.dump();
  }
  const json journal = reports().journal(ISSUER);
  EXPECT_EQ(journal["totals"]["debit"], tb["totals"]["debit"]);
  EXPECT_EQ(journal["totals"]["credit"], tb["totals"]["credit"]);
  EXPECT_EQ(journal["total"], 6);

  // A period: opening brought forward, movements inside, per-year numbers.
  const json later = reports().trial_balance(ISSUER, "2025-01-01", "");
  EXPECT_TRUE(later["balanced"].get<bool>());
  // The code is trimmed, as the echoed 43 shows, and works as a prefix that takes in account 430.
  const json l430 = reports().account_ledger(ISSUER, " 43 ", "2025-01-01");
  // In cents: 121.10 debit less 100.00 credit in 2024 brings 21.10 forward, and the 10.01 of
  // January 2025 takes it to 31.11.
  EXPECT_EQ(to_cents(l430["opening"]), 2110);
  EXPECT_EQ(to_cents(l430["closing"]), 3111);
  ASSERT_EQ(l430["movements"].size(), 1);
  EXPECT_EQ(l430["movements"][0]["number"], 1);
  EXPECT_EQ(l430["account"]["code"], "43");
}

TEST_F(ReportTest, JournalPagesAndHidesReversedPairs) {
  seed();
  // Limit 2 and offset 1 skip entry 1 and give entries 2 and 3, while total still counts all six.
  const json page = reports().journal(ISSUER, "", "", false, 2, 1);
  ASSERT_EQ(page["entries"].size(), 2);
  EXPECT_EQ(page["entries"][0]["number"], 2);
  EXPECT_EQ(page["total"], 6);
  const json hidden = reports().journal(ISSUER, "", "", true);
  EXPECT_EQ(hidden["total"], 4);
  std::vector<int64_t> numbers;
  for (const json& e : hidden["entries"]) numbers.push_back(e["number"]);
  // The hidden pair held numbers 4 and 5 of 2024; the final 1 is the entry of January 2025.
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 1}));
  // An offset past the end gives an empty page, not a refusal, and the totals describe the whole
  // selection rather than the page.
  const json beyond = reports().journal(ISSUER, "", "", false, 10, 50);
  EXPECT_TRUE(beyond["entries"].empty());
  EXPECT_EQ(beyond["totals"], page["totals"]);
  const ReportTable table = LedgerReportService::table_journal(page, "en");
  // Two entries of two lines each and one total row: 2 x 2 + 1 = 5. The second line of an entry
  // leaves its first cell blank.
  ASSERT_EQ(table.rows.size(), 5);
  EXPECT_EQ(table.rows[1].cells[0], "");
  EXPECT_EQ(table.rows.back().style, "total");
  EXPECT_EQ(table.rows.back().cells[4], "Total");
}

TEST_F(ReportTest, RefusalsComeInLadderOrder) {
  // Each case carries the call itself, so methods with different parameters can share one table.
  struct Case {
    std::function<json(LedgerReportService&)> call;
    std::string reason;
  };
  // Without a book that reason wins over the bad date and the bad level in the same call.
  const std::vector<Case> before_book = {
      {[](LedgerReportService& r) { return r.journal("", "x"); }, "no_book"},
      {[](LedgerReportService& r) { return r.trial_balance(ISSUER, "bad", "", 9); }, "no_book"},
  };
  for (const Case& c : before_book) EXPECT_EQ(c.call(reports())["reason"], c.reason);
  activate();
  // Calls with two faults pin which one is reported: a blank account comes before a bad date, and
  // a bad date before level 9. 2024-02-30 has the right shape but is no calendar day, and a period
  // may not end before it starts.
  const std::vector<Case> cases = {
      {[](LedgerReportService& r) { return r.journal(ISSUER, "2024-02-30"); }, "bad_date"},
      {[](LedgerReportService& r) { return r.journal(ISSUER, "2024-06-01", "2024-05-31"); },
       "bad_period"},
      {[](LedgerReportService& r) { return r.account_ledger(ISSUER, " ", "bad"); }, "bad_account"},
      {[](LedgerReportService& r) { return r.trial_balance(ISSUER, "bad", "", 9); }, "bad_date"},
      {[](LedgerReportService& r) { return r.trial_balance(ISSUER, "", "", 4); }, "bad_level"},
      {[](LedgerReportService& r) { return r.trial_balance(ISSUER, "", "", -1); }, "bad_level"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(reports())["reason"], c.reason);
  EXPECT_EQ(reports().journal(ISSUER, "2024-02-30")["value"], "2024-02-30");
  // A level may also come as numeric text.
  EXPECT_TRUE(reports().trial_balance(ISSUER, "", "", "2")["ok"].get<bool>());
}

TEST_F(ReportTest, TrialBalanceLevelsAndTypes) {
  seed();
  // Level 2 cuts codes to two digits and merges what falls together: 700 and 705 become one row
  // 70, 5720 becomes 57.
  const json l2 = reports().trial_balance(ISSUER, "", "", 2);
  std::vector<std::string> keys;
  for (const json& r : l2["rows"]) keys.push_back(r["account"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"40", "43", "57", "62", "70"}));
  // Grouped by type, the rows carry type names instead of codes and don't come in alphabetical
  // order; 43 and 57 meet under asset.
  const json types = reports().trial_balance(ISSUER, "", "", 2, true);
  keys.clear();
  for (const json& r : types["rows"]) keys.push_back(r["account"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"asset", "liability", "income", "expense"}));
  const ReportTable table = LedgerReportService::table_trial_balance(types, "es");
  EXPECT_EQ(table.rows[0].cells[0], "Activo");
}

TEST_F(ReportTest, StatementsFollowTheSectionsAndTheUnclosedResult) {
  activate();
  manual("2024-02-01", "430", "700", "1000");
  manual("2024-02-02", "600", "400", "400");
  const json pl = reports().profit_and_loss(ISSUER, "2024-01-01", "2024-12-31");
  // Sections without movements are listed too: only two accounts here belong to the result, yet
  // eleven sections come back.
  ASSERT_EQ(pl["sections"].size(), 11);
  EXPECT_EQ(pl["sections"][0]["key"], "pl_revenue");
  EXPECT_EQ(pl["sections"][0]["amount"], 1000.0);
  // Expenses carry a minus sign, so a subtotal is a plain sum: 1000 - 400 = 600.
  EXPECT_EQ(pl["sections"][2]["amount"], -400.0);
  EXPECT_EQ(pl["totals"], json({{"pl_operating", 600.0},
                                {"pl_financial", 0.0},
                                {"pl_before_tax", 600.0},
                                {"pl_income_tax", 0.0},
                                {"pl_result", 600.0}}));
  const ReportTable table = LedgerReportService::table_profit_loss(pl, "es");
  // The operating subtotal right after the disposals block, the financial one after its own.
  std::vector<std::string> totals;
  for (const ReportRow& r : table.rows) {
    if (r.style == "total") totals.push_back(r.cells[1]);
  }
  EXPECT_EQ(totals.size(), 4);
  // A timestamp is accepted and cut to its date.
  const json open = reports().balance_sheet(ISSUER, "2024-12-31T10:00");
  EXPECT_EQ(open["as_of"], "2024-12-31");
  // Before the close the 600 still sits in the income and expense accounts, so the sheet has to
  // show it as the result in order to balance.
  EXPECT_EQ(open["result"], 600.0);
  EXPECT_TRUE(open["balanced"].get<bool>());
  EXPECT_EQ(reports().balance_sheet(ISSUER, "31/12/2024")["reason"], "bad_date");
  ASSERT_TRUE(reports().close_year(ISSUER, 2024, "es", "", "2025-01-02")["ok"].get<bool>());
  const json closed = reports().balance_sheet(ISSUER, "2025-01-01");
  EXPECT_EQ(closed["result"], 0.0);
  EXPECT_TRUE(closed["balanced"].get<bool>());
  // The statement of a closed year must stay as it was, so it has to leave the closing entry out;
  // counting it would cancel the income and expenses it reports.
  EXPECT_EQ(reports().profit_and_loss(ISSUER, "2024-01-01", "2024-12-31")["totals"], pl["totals"]);
}

TEST_F(ReportTest, UnpostedItemsAndIntegrityFaults) {
  seed();
  // The untouched book passes, so the failures further down come from the edits alone.
  EXPECT_TRUE(reports().integrity_check(ISSUER)["passed"].get<bool>());
  exec("UPDATE ledger_entries SET warnings = 'a,,b' WHERE id = 1");
  activate(OTHER);  // two books: a payout into an unclaimed account posts nowhere
  exec("INSERT INTO spendings (issuer_nif, issue_date, total) VALUES ('', '2024-02-01', 3)");
  exec(
      "INSERT INTO bank_movements (fingerprint, iban, op_date, is_credit, amount, status) VALUES "
      "('u1', 'ES00', '2024-06-01', 1, 5, 'payout')");
  ledger().drain();
  const json items = reports().unposted_items(ISSUER);
  ASSERT_EQ(items["warnings"].size(), 1);
  // The empty piece between the two commas is dropped.
  EXPECT_EQ(items["warnings"][0]["warnings"], json({"a", "b"}));
  ASSERT_EQ(items["payouts"].size(), 1);
  EXPECT_EQ(items["payouts"][0]["date"], "2024-06-01");
  EXPECT_EQ(items["unassigned_spendings"], 1);
  // A cent too many on one line and a code the chart lacks.
  exec("UPDATE ledger_lines SET debit_cents = debit_cents + 1 WHERE id = 1");
  exec("UPDATE ledger_lines SET account_code = '999999' WHERE id = 2");
  const json check = reports().integrity_check(ISSUER);
  // ok says that the check ran and passed says what it found, so a damaged book still gives a
  // successful answer.
  EXPECT_TRUE(check["ok"].get<bool>());
  EXPECT_FALSE(check["passed"].get<bool>());
  std::vector<bool> oks;
  for (const json& c : check["checks"]) oks.push_back(c["ok"].get<bool>());
  // The two edits upset four of the five checks. The position of a check is fixed, which lets the
  // last one be tied to the unknown code.
  EXPECT_EQ(oks, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(check["checks"][4]["details"], json({"999999"}));
}

class YearEndTest : public ReportTest {
 protected:
  // The year is json because tests pass both numbers and text. The day is an argument, so the
  // outcome doesn't hang on the system clock; the default lies after the end of both 2024 and
  // 2025.
  json close(const json& year, const std::string& today = "2026-06-01") {
    return reports().close_year(ISSUER, year, "de", "ana", today);
  }
  // Leaves the ids out so that the lines of two closing entries can be compared with each other.
  std::vector<json> closing_lines(int64_t entry_id) {
    return rows(
        "SELECT account_code, debit_cents, credit_cents FROM ledger_lines WHERE entry_id = ? "
        "ORDER BY line_no",
        {entry_id});
  }
};

TEST_F(YearEndTest, CloseLadder) {
  seed();
  struct Case {
    json year;
    std::string today;
    std::string reason;
    // Null skips the check of the year in the answer.
    json year_detail;
  };
  // A year is over only once its 31 December has passed, so closing 2024 on that very day is
  // refused. Years close in order: the refusal for 2025 names 2024 as the one still open.
  const std::vector<Case> cases = {
      {"soon", "2026-06-01", "bad_year", nullptr},
      {"", "2026-06-01", "bad_year", nullptr},
      {2023, "2026-06-01", "before_start", nullptr},
      {2024, "2024-12-31", "year_not_over", nullptr},
      {2025, "2026-06-01", "previous_year_open", 2024},
  };
  for (const Case& c : cases) {
    const json answer = close(c.year, c.today);
    EXPECT_EQ(answer["reason"], c.reason) << c.year;
    if (!c.year_detail.is_null()) {
      EXPECT_EQ(answer["year"], c.year_detail);
    }
  }
  // A lock of 1 January also covers 31 December, the day of the closing entry. A lock of exactly
  // 31 December doesn't stop the close.
  ASSERT_TRUE(ledger().set_lock_date(ISSUER, "2025-01-01")["ok"].get<bool>());
  EXPECT_EQ(close(2024)["reason"], "period_locked");
  ASSERT_TRUE(ledger().set_lock_date(ISSUER, "2024-12-31")["ok"].get<bool>());
  const json closed = close("2024", "2025-01-01");
  ASSERT_TRUE(closed["ok"].get<bool>()) << closed.dump();
  EXPECT_EQ(closed["entry"]["description"], "Abschlussbuchung 2024");
  // In cents 12110 - 4005 = 8105. The 9.99 cancels with its reversal and the 10.01 belongs to
  // 2025.
  EXPECT_EQ(to_cents(closed["result"]), 12110 - 4005);
  EXPECT_EQ(close(2024)["reason"], "already_closed");
  EXPECT_EQ(close(2024)["year"], 2024);
  // The closed year: its P&L accounts are zero at 31 December; no entry or earlier lock in it.
  const json tb = reports().trial_balance(ISSUER, "", "2024-12-31");
  for (const json& r : tb["rows"]) {
    if (r["account"] == "700" || r["account"] == "629") {
      EXPECT_EQ(to_cents(r["balance"]), 0);
    }
  }
  EXPECT_EQ(
      ledger().create_manual_entry(ISSUER, "2024-06-01", "x",
                                   json::array({{{"account", "430"}, {"debit", "1"}},
                                                {{"account", "700"}, {"credit", "1"}}}))["reason"],
      "period_locked");
  EXPECT_EQ(ledger().set_lock_date(ISSUER, "2024-06-30")["reason"], "year_closed");
  // Reopen ladder.
  EXPECT_EQ(reports().reopen_year(ISSUER, "02024")["reason"], "not_closed");
  // 2025 can close now that 2024 has. Reopening goes the other way, from the latest closed year
  // backwards.
  ASSERT_TRUE(close(2025)["ok"].get<bool>());
  EXPECT_EQ(reports().reopen_year(ISSUER, 2024)["reason"], "later_year_closed");
  EXPECT_TRUE(reports().reopen_year(ISSUER, "2025")["ok"].get<bool>());
  EXPECT_TRUE(reports().reopen_year(ISSUER, 2024)["ok"].get<bool>());
}

// With a restored lock of exactly 31 December the reversal still lands on that day, so the
// year nets to nothing and closes again with the same lines.
TEST_F(YearEndTest, CloseReopenCloseGivesTheSameLines) {
  seed();
  ASSERT_TRUE(ledger().set_lock_date(ISSUER, "2024-12-31")["ok"].get<bool>());
  const json first = close(2024);
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  const json reopened = reports().reopen_year(ISSUER, 2024);
  ASSERT_TRUE(reopened["ok"].get<bool>());
  // Reopening puts back the lock that stood before the close instead of clearing it.
  EXPECT_EQ(reopened["book"]["lock_date"], "2024-12-31");
  EXPECT_EQ(value("SELECT entry_date FROM ledger_entries WHERE reverses_entry_id = ?",
                  {first["entry"]["id"]}),
            "2024-12-31");
  // Stored numbers go with a closed year: with 2024 open again no entry in the book has one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE entry_no IS NOT NULL"), 0);
  const json second = close(2024);
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(closing_lines(second["entry"]["id"]), closing_lines(first["entry"]["id"]));
  EXPECT_EQ(second["result"], first["result"]);
  const json numbers = rows(
      "SELECT entry_no FROM ledger_entries WHERE entry_date BETWEEN '2024-01-01' AND "
      "'2024-12-31' ORDER BY entry_date, id");
  // 2024 now has eight entries: five from the seed, the first closing, its reversal and the second
  // closing. They must be numbered 1 to 8 without a gap, by date and then id.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i]["entry_no"], i + 1);
  const json pl_2025 = reports().trial_balance(ISSUER, "2025-01-01", "2025-12-31", 0, false, true);
  EXPECT_TRUE(pl_2025["balanced"].get<bool>());
}

TEST_F(YearEndTest, TwoClosesOfOneYearGiveOneEntry) {
  seed();
  // One slot per thread, so storing the answers needs no lock.
  json answers[4];
  {
    std::vector<std::jthread> threads;
    // i is copied because the loop goes on changing it. Leaving the block joins the threads, so
    // every slot is filled before it is read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { answers[i] = close(2024); });
  }
  int ok = 0;
  for (const json& a : answers) {
    if (a["ok"].get<bool>()) {
      ++ok;
    } else {
      EXPECT_EQ(a["reason"], "already_closed") << a.dump();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'closing'"), 1);
}

// A configuration saved between the close's first read of the book and its write survives: the
// write derives the stored configuration from the book as its own transaction reads it.
TEST_F(YearEndTest, ConfigurationSavedMeanwhileSurvives) {
  seed();
  // This source plays the other writer: its poster runs when the close drains the queue and
  // changes the configuration on the connection it is handed. Returning nullopt gives the ledger
  // no entry to post.
  ledger().register_source(
      "poke",
      [](LedgerService& service, utils::sqlite::Connection& c, int64_t) -> std::optional<Posting> {
        json cfg = service.store().get_book(ISSUER, &c)["config"];
        cfg["digits"] = 8;
        service.store().update_book(ISSUER, &c, {{"config", cfg}});
        return std::nullopt;
      });
  enqueue("poke", 1);
  const json closed = close(2024);
  ASSERT_TRUE(closed["ok"].get<bool>()) << closed.dump();
  // Both changes must be there, the poster's digits and the close's own year. Writing back a copy
  // read earlier would lose the digits.
  EXPECT_EQ(closed["book"]["config"]["digits"], 8);
  EXPECT_TRUE(closed["book"]["config"]["closed_years"].contains("2024"));
}

}  // namespace
}  // namespace qv::services::testing
