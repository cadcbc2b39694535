// The posting rules and the year end under load: a seeded random walk over real document rows
// with manual entries, reversals, closes and reopens, checked every tenth step against
// python3's sums of the stored lines and after every close and reopen for a closed year's
// result; and documents written and drained by two processes of four threads each, one
// drainer killed, every document ending with the entry its rule gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "ledger_test_support.h"
#include "support/memory_folder.h"
#include "services/collections/collection_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/received/spending_service.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"

namespace qv::services::testing {
namespace {

constexpr int STEPS = 3000;
// The books are checked whole every CHECK_EVERY steps and after the last; the closed years also
// after each close and reopen.
constexpr int CHECK_EVERY = 10;
// Threads per process, so the two writing processes together run eight.
constexpr int THREADS = 4;

class RulesWalkTest : public RulesTest {
 protected:
  // The walks commit thousands of times; what they check is the books, not the disk.
  std::filesystem::path store_folder() const override {
    // Without a memory folder the walk falls back on the base fixture's folder.
    return memory_.path.empty() ? RulesTest::store_folder() : memory_.path;
  }
  void TearDown() override {
    // The connection is closed before the base class tears down; left to the destructor, it would
    // still be open at that point.
    walk_.reset();
    RulesTest::TearDown();
  }
  // The walk's writes and reads on one connection: a new one per statement would read the
  // whole schema again each time.
  int64_t run(const std::string& sql, const utils::sqlite::Params& params = {}) {
    walk().execute(sql, params);
    // The id is read before the commit and on the same connection, since SQLite keeps the last
    // inserted rowid per connection. After an UPDATE it says nothing about the changed row, and
    // those callers ignore it.
    const int64_t id = walk().last_insert_rowid();
    // Until the commit, the ledger's other connections can't see the row.
    walk().commit();
    return id;
  }
  // Opened on first use, so the tests that don't need it pay nothing.
  utils::sqlite::Connection& walk() {
    if (!walk_) walk_ = conn();
    return *walk_;
  }
  // Builds one to three lines and sums them unrounded, rounding to cents only at the end. Two
  // lines of 0.02 at 21 % give 0.0042 each, together 0.0084 and so 0.01 of VAT, where rounding
  // each line would give 0.00.
  int64_t insert_invoice(std::mt19937& rng, const std::string& date) {
    static constexpr double RATES[] = {21, 10, 4, 0};
    json items = json::array();
    double subtotal = 0, vat = 0;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      const double price = static_cast<double>(rng() % 100000) / 100.0;
      const double rate = RATES[rng() % 4];
      const double qty = 1 + static_cast<double>(rng() % 3);
      items.push_back({{"quantity", qty}, {"unit_price", price}, {"vat_rate", rate}});
      subtotal += qty * price;
      vat += qty * price * rate / 100;
    }
    json data = {{"items", items}};
    // About a quarter of the invoices carry a withholding rate, a fifth another payment type and a
    // tenth the type R1, so the walk reaches more than the plain case.
    if (rng() % 4 == 0) data["irpf_rate"] = 15;
    if (rng() % 5 == 0) data["payment_type"] = "02";
    const std::string type = rng() % 10 == 0 ? "R1" : "F1";
    return run(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, issue_date, invoice_type, "
        "recipient_nif, recipient_name, subtotal, total_vat, total_amount, invoice_data) VALUES "
        "(?, ?, ?, ?, ?, 'Cliente', ?, ?, ?, ?)",
        {ISSUER, "W-" + std::to_string(rng() % 100000), date, type,
         "B0000000" + std::to_string(rng() % 5), std::round(subtotal * 100) / 100,
         std::round(vat * 100) / 100, std::round((subtotal + vat) * 100) / 100, data.dump()});
  }
  int64_t insert_spending(std::mt19937& rng, const std::string& date) {
    const double base = static_cast<double>(rng() % 50000) / 100.0;
    // base * 21 is already the VAT in cents: 10.03 gives 210.63, rounded to 211 and stored as
    // 2.11.
    const double vat = std::round(base * 21) / 100;
    return run(
        "INSERT INTO spendings (issuer_nif, supplier_nif, supplier_name, invoice_number, "
        "issue_date, category, base, vat_amount, irpf_amount, total, vat_deductible_pct) VALUES "
        "(?, 'B99', 'Prov', ?, ?, 'Suministros', ?, ?, 0, ?, ?)",
        {ISSUER, "S" + std::to_string(rng() % 1000), date, base, vat, base + vat,
         static_cast<int64_t>(rng() % 3) * 50});
  }

  // Declared before walk_, so it is destroyed after it and the folder outlives the connection.
  qv::testing::MemoryFolder memory_{"qv-walk"};
  std::optional<utils::sqlite::Connection> walk_;
};

TEST_F(RulesWalkTest, BooksStayBalancedAndEqualThePythonSumsThroughTheWalk) {
  activate();
  // A fixed seed makes a failing step repeatable. The numbers are taken with % rather than through
  // a standard distribution, whose results may differ between library implementations.
  std::mt19937 rng(38);
  std::vector<int64_t> invoices, spendings, manual;
  json log = json::array();
  // Kept in step with the book's closed years. The set is ordered, so its last element is the
  // latest one, the only year that may be reopened.
  std::set<int> closed;
  // The day is 10 to 18, which exists in every month: month 3 and digit 5 give 2024-03-15.
  const auto date_in = [&](int year) {
    const int month = 1 + static_cast<int>(rng() % 12);
    return std::to_string(year) + (month < 10 ? "-0" : "-") + std::to_string(month) + "-1" +
           std::to_string(rng() % 9);
  };
  for (int step = 0; step < STEPS; ++step) {
    const std::string date = date_in(2024 + static_cast<int>(rng() % 3));
    // A copy, so that the end of the step can tell whether a year was closed or reopened.
    const std::set<int> closed_before = closed;
    switch (rng() % 12) {
      case 0:
      case 1:
        invoices.push_back(insert_invoice(rng, date));
        break;
      case 2:
        if (!invoices.empty()) {
          // Subtotal and total grow by the same 1, so they still differ by the unchanged VAT.
          run(
              "UPDATE invoices SET subtotal = subtotal + 1, total_amount = total_amount + 1 "
              "WHERE id = ?",
              {invoices[rng() % invoices.size()]});
        }
        break;
      case 3:
        // The pick may hit an invoice that is already annulled, or one dated in a closed year.
        if (!invoices.empty()) {
          run("UPDATE invoices SET annulled = 1 WHERE id = ?",
               {invoices[rng() % invoices.size()]});
        }
        break;
      case 4:
        spendings.push_back(insert_spending(rng, date));
        break;
      case 5:
        if (!invoices.empty()) {
          // The amount runs from -20.00 to 179.99, so negative and zero collections occur as well.
          run(
              "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
              "method) VALUES ('invoice', ?, 'in', ?, ?, ?)",
              {invoices[rng() % invoices.size()], static_cast<double>(rng() % 20000) / 100 - 20,
               date, rng() % 2 ? "stripe" : "transfer"});
        }
        break;
      case 6:
        if (!spendings.empty()) {
          run(
              "INSERT INTO payments (source_type, source_id, direction, amount, payment_date) "
              "VALUES ('spending', ?, 'out', ?, ?)",
              {spendings[rng() % spendings.size()], static_cast<double>(rng() % 20000) / 100,
               date});
        }
        break;
      case 7:
        run(
            "INSERT INTO bank_movements (fingerprint, iban, op_date, is_credit, amount, status) "
            "VALUES (?, 'ES00', ?, 1, ?, 'payout')",
            {"walk" + std::to_string(step), date, static_cast<double>(rng() % 9000) / 100});
        // The step number in the fingerprint keeps each movement distinct.
        break;
      case 8: {
        const json answer = ledger().create_manual_entry(
            ISSUER, date, "walk",
            json::array({{{"account", rng() % 2 ? "430" : "629"},
                          {"debit", std::to_string(rng() % 5000) + ".07"}},
                         {{"account", rng() % 2 ? "700" : "5720"}, {"credit", ""}}}));
        (void)answer;  // unbalanced on purpose half the time: refused, nothing written
        const json ok =
            ledger().create_manual_entry(ISSUER, date, "walk",
                                         json::array({{{"account", "430"}, {"debit", "12.34"}},
                                                      {{"account", "705"}, {"credit", "12.34"}}}));
        // The entry balances but may fall in a closed year and be refused, so only accepted ones
        // are remembered for reversal.
        if (ok["ok"].get<bool>()) manual.push_back(ok["entry"]["id"].get<int64_t>());
        break;
      }
      case 9:
        if (!manual.empty()) {
          const size_t at = rng() % manual.size();
          ledger().reverse_entry(ISSUER, manual[at], date);
          // The id goes whether or not the reversal was accepted, so each manual entry is tried
          // once.
          manual.erase(manual.begin() + static_cast<long>(at));
        }
        break;
      case 10: {
        // Takes the year after the latest closed one, starting with 2024. 2026 is not closed, so
        // the book keeps one open year.
        const int year = closed.empty() ? 2024 : *closed.rbegin() + 1;
        if (year <= 2025 &&
            reports_->close_year(ISSUER, year, "es", "", "2027-01-01")["ok"] == true) {
          closed.insert(year);
        }
        break;
      }
      default:
        if (!closed.empty() && rng() % 2 == 0) {
          // The latest closed year must always reopen, hence an assertion where the close above
          // may be refused.
          ASSERT_TRUE(reports_->reopen_year(ISSUER, *closed.rbegin())["ok"].get<bool>());
          closed.erase(std::prev(closed.end()));
        }
    }
    // Posting follows every step, so documents dated in a closed year meet the ledger while that
    // year is closed.
    ledger().drain();
    const bool full = step % CHECK_EVERY == CHECK_EVERY - 1 || step == STEPS - 1;
    if (full || closed != closed_before) {  // every close and reopen at once
      for (const int year : closed) {
        // The balance starts at the beginning of the book, not of the year. Zero income and
        // expense therefore needs all earlier years closed too, which holds because years close in
        // order.
        const json by_type =
            reports_->trial_balance(ISSUER, "", std::to_string(year) + "-12-31", 0, true);
        for (const json& row : by_type["rows"]) {
          if (row["account"] == "income" || row["account"] == "expense") {
            ASSERT_EQ(to_cents(row["balance"]), 0) << step << " " << year;
          }
        }
      }
    }
    // The steps in between skip the costly whole-book checks.
    if (!full) continue;
    const json tb = reports_->trial_balance(ISSUER);
    ASSERT_TRUE(tb["balanced"].get<bool>()) << step;
    const json check = reports_->integrity_check(ISSUER);
    ASSERT_TRUE(check["passed"].get<bool>()) << step << check.dump();
    json sums = json::object();
    for (const json& row : tb["rows"]) {
      sums[row["account"].get<std::string>()] = {to_cents(row["debit"]), to_cents(row["credit"])};
    }
    // The highest line id marks which lines existed at this moment, so one python run at the end
    // can rebuild every snapshot. A line changed or deleted later would make an earlier snapshot
    // disagree.
    log.push_back({{"last_line",
                    walk().query_value("SELECT COALESCE(MAX(id), 0) FROM ledger_lines")},
                   {"sums", std::move(sums)}});
  }
  EXPECT_EQ(count("ledger_queue"), 0);
  // The script goes through the lines once, adding those up to each snapshot's last id to running
  // sums. Accounts with both sums at zero are left out, as the trial balance is expected to do,
  // and at most five bad snapshots are reported.
  const json verdict = run_python(root(), R"(
import json, sqlite3, sys
inp = json.load(sys.stdin)
db = sqlite3.connect(inp['db'])
rows = db.execute("SELECT l.id, l.account_code, l.debit_cents, l.credit_cents FROM ledger_lines l "
                  "JOIN ledger_entries e ON e.id = l.entry_id WHERE e.issuer_nif = ? ORDER BY l.id",
                  (inp['issuer'],)).fetchall()
bad = []
sums, at = {}, 0
for step, snap in enumerate(inp['log']):
    while at < len(rows) and rows[at][0] <= snap['last_line']:
        _, code, d, c = rows[at]
        s = sums.setdefault(code, [0, 0]); s[0] += d; s[1] += c
        at += 1
    want = {k: v for k, v in sums.items() if v != [0, 0]}
    if want != snap['sums']:
        bad.append(step)
print(json.dumps({'bad': bad[:5], 'steps': len(inp['log'])}))
)",
                                  {{"db", db_file()}, {"issuer", ISSUER}, {"log", log}});
  EXPECT_EQ(verdict["bad"], json::array());
  // Shows that python compared every snapshot: 3000 steps checked every tenth give 300.
  EXPECT_EQ(verdict["steps"], log.size());
}

// Documents issued, collected and saved through their services from two processes of four
// threads while both drain, one drainer killed midway: each document ends with one live entry,
// the one its rule gives now.
TEST_F(RulesWalkTest, TwoProcessesPostEveryDocumentOnceAsItsRuleSays) {
  using invoice_test::invoice_for;
  using invoice_test::line;
  activate(invoice_test::SPANISH_NIF);
  // One thread's share: fifteen rounds of invoice, collection and spending through services of its
  // own. t must be unique across both processes because it goes into the references and the
  // spending numbers.
  const auto work = [&](int t) {
    auto store = std::make_shared<StorageService>(db_file());
    InvoiceService invoices(store);
    CollectionService collections(store);
    SpendingService spendings(store);
    int failures = 0;
    for (int i = 0; i < 15; ++i) {
      try {
        // Only two series serve all eight threads, so they compete for the next number in each.
        models::Invoice invoice = invoice_for(invoice_test::SPANISH_NIF, t % 2 ? "A" : "B",
                                              {line(10.0 + i, i % 3 ? 21.0 : 10.0, 1 + t % 3)});
        if (!invoices.create_invoice(invoice, models::SystemInfo{}).success) ++failures;
        const json paid = collections.apply_collection(
            {.source_type = "invoice",
             .source_id = invoice.db_id.value_or(0),
             .amount = 10,
             .payment_date = "2025-03-10",
             .method = "transfer",
             .reference = "T" + std::to_string(t) + "-" + std::to_string(i)});
        if (paid["ok"] != true) ++failures;
        const json saved = spendings.create_spending(
            {{"supplier_nif", "B76543210"},
             {"supplier_name", "Prov SL"},
             {"invoice_number", "S" + std::to_string(t) + "-" + std::to_string(i)},
             {"issue_date", "2025-02-0" + std::to_string(1 + i % 9)},
             {"base", 100.0 + i},
             {"vat_rate", 21},
             {"issuer_nif", invoice_test::SPANISH_NIF}});
        if (saved["ok"] != true) ++failures;
        if (i % 5 == 0) ledger().drain();
      } catch (const std::exception&) {
        // An exception that left a thread's function would end the whole process, so it is counted
        // instead.
        ++failures;
      }
    }
    return failures;
  };
  // Both forks come before this test starts threads: a child gets only the forking thread, and a
  // lock held by another would stay locked in it.
  const pid_t victim = ::fork();
  if (victim == 0) {
    for (;;) ledger().drain();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    std::atomic<int> total{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back([&, t] { total += work(t); });
    // Clearing joins the threads, so total is final when it is read. An exit status holds eight
    // bits and 256 failures would come back as 0, hence the cap.
    threads.clear();
    ::_exit(std::min(total.load(), 250));
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // The parent takes numbers 4 to 7 and the child 0 to 3, so no reference is used twice.
      threads.emplace_back([&, t] { failures += work(THREADS + t); });
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::kill(victim, SIGKILL);
  // Once the drainer is reaped, its locks are gone and the last drain can take up whatever it
  // left.
  ASSERT_EQ(::waitpid(victim, nullptr, 0), victim);
  EXPECT_EQ(failures + WEXITSTATUS(status), 0);
  ledger().drain();
  EXPECT_EQ(count("ledger_queue"), 0);
  EXPECT_EQ(count("ledger_issues"), 0);
  utils::sqlite::Connection c = conn();
  for (const auto& [type, table] : std::vector<std::pair<std::string, std::string>>{
           {"invoice", "invoices"}, {"spending", "spendings"}, {"payment", "payments"}}) {
    for (const json& row : rows("SELECT id FROM " + table)) {
      const int64_t id = row["id"].get<int64_t>();
      // Live means neither reversed nor itself a reversal, so an entry that was reversed and
      // replaced still counts as one.
      EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = ? AND source_id = "
                      "? AND reversed = 0 AND kind != 'reversal'",
                      {type, id}),
                1)
          << type << " " << id;
      // The rule is run again on an open transaction that is rolled back, so asking what it would
      // post now leaves no trace in the book.
      c.begin_immediate();
      const LedgerService::Poster poster =
          type == "invoice"    ? LedgerService::Poster(ledger_posting::post_invoice)
          : type == "spending" ? LedgerService::Poster(ledger_posting::post_spending)
                               : LedgerService::Poster(ledger_posting::post_payment);
      const std::optional<Posting> want = poster(ledger(), c, id);
      c.rollback();
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(active(type, id)["fingerprint"], fingerprint(*want)) << type << " " << id;
    }
  }
}

TEST_F(RulesWalkTest, TwoProcessesClosingOneYearGiveOneEntry) {
  activate();
  ASSERT_TRUE(ledger()
                  .create_manual_entry(ISSUER, "2024-03-01", "x",
                                       json::array({{{"account", "430"}, {"debit", "5"}},
                                                    {{"account", "700"}, {"credit", "5"}}}))["ok"]
                  .get<bool>());
  const auto close = [&] {
    const json answer = reports_->close_year(ISSUER, 2024, "es", "", "2025-02-01");
    // The codes are chosen so that the sum decides: 0 + 1 = 1 is one close and one proper refusal,
    // two closes give 0, and two refusals or another failure give 2 or more.
    return answer["ok"] == true ? 0 : answer["reason"] == "already_closed" ? 1 : 2;
  };
  const pid_t child = ::fork();
  // The child leaves through _exit so that it doesn't run the fixture's teardown or the tests that
  // follow.
  if (child == 0) ::_exit(close());
  const int here = close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(here + WEXITSTATUS(status), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'closing'"), 1);
}

}  // namespace
}  // namespace qv::services::testing
