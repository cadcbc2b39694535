#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "services/dashboard/dashboard_test_support.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using testing::DashboardTest;
using testing::ymd;

class ReceivablesTest : public DashboardTest {
 protected:
  json receivables(dashboard_stats::Date today, const std::string& store_id = "") {
    return charts(today, "month", store_id)["receivables"];
  }
  // An invoice of `open` still owed, due `days` days before the reference day 2041-03-15.
  int64_t owed(double open, json due) {
    return add_invoice({.date = "2041-01-01", .subtotal = open, .vat = 0, .due = due});
  }
  static std::string days_before(int days) {
    return utils::format_iso_date(std::chrono::sys_days{ymd(2041, 3, 15)} -
                                  std::chrono::days{days});
  }
  static json bucket(const json& answer, const std::string& key) {
    for (const json& b : answer["buckets"])
      if (b["key"] == key) return b;
    return nullptr;
  }

  // The invoices left to the reader to count.
  json listed() const {
    return conn().execute("SELECT invoice_id FROM receivable_changes ORDER BY 1").rows;
  }

  // What the kept figures answer: the dashboard's charts, the statistics, the profit and loss's
  // sums, the waiting count and the series of 2041.
  json kept_answers() {
    json profit_and_loss = json::array();
    store().with_connection([&](utils::sqlite::Connection& c) {
      for (int month = 0; month <= 3; ++month) {
        const std::optional<storage_rows::ProfitAndLossCents> sums =
            storage_rows::kept_profit_and_loss(c, 2041, month);
        profit_and_loss.push_back(
            sums ? json::array({sums->income_count, sums->income_base, sums->output_vat,
                                sums->income_total, sums->spending_count, sums->spending_base,
                                sums->spending_total, sums->deductible_vat})
                 : json());
      }
    });
    return json{{"month", charts(ymd(2041, 3, 15), "month")},
                {"year", charts(ymd(2041, 3, 15), "year", "S1")},
                {"statistics", store().get_statistics(2041)},
                {"january", store().get_statistics(2041, 1, "S1")},
                {"quarter", store().get_quarterly_statistics(2041, 1)},
                {"profit and loss", std::move(profit_and_loss)},
                {"waiting", store().get_pending_count()},
                {"series", store().get_existing_series()}};
  }

  // The answers of every store and of each one, on two days, bucket by bucket as the model's
  // balances fall in them; then the kept balances are the model's.
  void expect_model_answers(const std::string& when) {
    const Balances balances = model();
    for (const dashboard_stats::Date today : {ymd(2041, 3, 15), ymd(2041, 4, 30)}) {
      for (const std::string store : {"", "S1", "S2", "S3"}) {
        SCOPED_TRACE(when + " " + utils::format_iso_date(today) + " " + store);
        std::map<std::string, std::pair<double, int64_t>> expected;
        for (const auto& [id, b] : balances) {
          if (!store.empty() && b.store != store) continue;
          const auto due = dashboard_stats::to_date(b.due);
          const int64_t days =
              due ? (std::chrono::sys_days{today} - std::chrono::sys_days{*due}).count() : 0;
          for (const AgingBucket& aging : DashboardStatsService::AGING) {
            if ((aging.first_day && *aging.first_day > days) ||
                (aging.last_day && *aging.last_day < days)) {
              continue;
            }
            auto& [amount, count] = expected[std::string(aging.key)];
            amount = utils::round2(amount + static_cast<double>(b.cents) / 100.0);
            ++count;
            break;
          }
        }
        const json answer = receivables(today, store);
        int64_t count = 0;
        for (const json& b : answer["buckets"]) {
          const auto found = expected.find(b["key"].get<std::string>());
          const auto figure =
              found == expected.end() ? std::pair<double, int64_t>{0.0, 0} : found->second;
          EXPECT_EQ(b["amount"], figure.first) << b;
          EXPECT_EQ(b["count"], figure.second) << b;
          count += figure.second;
        }
        EXPECT_EQ(answer["count"], count);
      }
    }
    EXPECT_EQ(kept(), balances) << when;
    EXPECT_EQ(listed(), json::array()) << when;
  }
};

TEST_F(ReceivablesTest, DaysPastDueSortIntoTheFiveBucketsAtTheirBounds) {
  struct Case {
    json due;
    std::string key;
  };
  const Case cases[] = {
      {days_before(-20), "not_due"},
      {days_before(0), "not_due"},
      {nullptr, "not_due"},
      {"", "not_due"},
      {"15/01/2041", "not_due"},
      {days_before(1), "d30"},
      {days_before(30), "d30"},
      {days_before(31) + "T23:59:59", "d60"},  // only the date counts
      {days_before(60), "d60"},
      {days_before(61), "d90"},
      {days_before(90), "d90"},
      {days_before(91), "older"},
      {"2040-02-29", "older"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due.dump());
    exec("DELETE FROM invoices");
    owed(10, c.due);
    const json answer = receivables(ymd(2041, 3, 15));
    EXPECT_EQ(bucket(answer, c.key)["count"], 1);
    EXPECT_EQ(answer["count"], 1);
  }
}

TEST_F(ReceivablesTest, TotalsOverdueAndSharesComeFromTheRoundedBuckets) {
  owed(0.1, days_before(-3));
  owed(0.2, days_before(0));
  owed(60, days_before(10));
  owed(30, days_before(45));
  owed(9.7, days_before(400));
  const json answer = receivables(ymd(2041, 3, 15));
  EXPECT_EQ(answer["total"], 100.0);
  EXPECT_EQ(answer["overdue"], 99.7);
  EXPECT_EQ(answer["overdue_pct"], 99.7);
  EXPECT_EQ(answer["count"], 5);
  EXPECT_EQ(answer["buckets"],
            (json::array({{{"key", "not_due"}, {"amount", 0.3}, {"count", 2}, {"pct", 0.3}},
                          {{"key", "d30"}, {"amount", 60.0}, {"count", 1}, {"pct", 60.0}},
                          {{"key", "d60"}, {"amount", 30.0}, {"count", 1}, {"pct", 30.0}},
                          {{"key", "d90"}, {"amount", 0.0}, {"count", 0}, {"pct", 0.0}},
                          {{"key", "older"}, {"amount", 9.7}, {"count", 1}, {"pct", 9.7}}})));
}

// Card money its quotes hold for customers (rows of source type "budget"), per store: the credit
// beside what is owed, and what is owed net of it. A quote whose rows add up to nothing holds
// none.
TEST_F(ReceivablesTest, TheCreditQuotesHoldStandsBesideWhatIsOwedInItsStore) {
  const int64_t s1_owed = owed(100, days_before(0));
  exec("UPDATE invoices SET store_id = 'S1' WHERE id = ?", {s1_owed});
  struct Quote {
    const char* number;
    const char* store;
    std::vector<double> rows;
  };
  for (const Quote& q : {Quote{"Q1", "S1", {60.0, -20.5}}, Quote{"Q2", "S2", {30.25}},
                         Quote{"Q3", "S1", {50.0, -50.0}}}) {
    exec(
        "INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, customer_nif, store_id) VALUES (?, '2041-01-01', '[]', 0, 0, 0, 'C1', ?)",
        {q.number, q.store});
    for (const double amount : q.rows) {
      exec(
          "INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('budget', "
          "(SELECT id FROM budgets WHERE budget_number = ?), 'in', ?)",
          {q.number, amount});
    }
  }
  struct Case {
    const char* store;
    double total;
    double credit;
  };
  for (const Case& c : {Case{"", 100.0, 69.75}, Case{"S1", 100.0, 39.5}, Case{"S2", 0.0, 30.25}}) {
    const json answer = receivables(ymd(2041, 3, 15), c.store);
    EXPECT_EQ(answer["total"], c.total) << c.store;
    EXPECT_EQ(answer["credit"], c.credit) << c.store;
    EXPECT_EQ(answer["net"], utils::round2(c.total - c.credit)) << c.store;
  }
}

TEST_F(ReceivablesTest, OnlyPositiveOpenBalancesOfReportableInvoicesCount) {
  const int64_t settled = owed(100, days_before(5));
  add_payment(settled, 60);
  add_payment(settled, 39.996);  // 0.004 left: settled once rounded
  const int64_t cent = owed(100, days_before(5));
  add_payment(cent, 99.99);
  const int64_t overpaid = owed(50, days_before(5));
  add_payment(overpaid, 80);
  add_invoice({.subtotal = -40, .vat = 0, .type = "R1", .due = days_before(5)});  // refund due
  add_invoice({.subtotal = 0, .vat = 0, .due = days_before(5)});
  add_invoice({.subtotal = 70, .total = "", .due = days_before(5)});  // empty total
  add_invoice({.subtotal = 500, .annulled = 1, .due = days_before(5)});
  add_invoice({.subtotal = 500, .type = "ANUL", .due = days_before(5)});
  add_invoice({.subtotal = 500, .type = "SEED", .due = days_before(5)});
  // issued after the reference day: no date bound on the issue
  add_invoice({.date = "2041-04-01", .subtotal = 2, .vat = 0, .due = "2041-05-01"});

  const json answer = receivables(ymd(2041, 3, 15));
  EXPECT_EQ(answer["count"], 2);
  EXPECT_EQ(bucket(answer, "d30"),
            (json{{"key", "d30"}, {"amount", 0.01}, {"count", 1}, {"pct", 0.5}}));
  EXPECT_EQ(bucket(answer, "not_due")["amount"], 2.0);
  EXPECT_EQ(answer["total"], 2.01);
}

TEST_F(ReceivablesTest, EverythingOverdueIsAHundredPercent) {
  owed(33.33, days_before(1));
  owed(66.67, days_before(100));
  const json answer = receivables(ymd(2041, 3, 15));
  EXPECT_EQ(answer["overdue"], 100.0);
  EXPECT_EQ(answer["overdue_pct"], 100.0);
  EXPECT_EQ(bucket(answer, "d30")["pct"], 33.3);
  EXPECT_EQ(bucket(answer, "older")["pct"], 66.7);
}

// The kept balances answer what reading every reportable invoice and its payments answered,
// after invoices and payments are changed, moved, annulled and removed once stored, and in a
// store of before the balances, counted at its first read.
TEST_F(ReceivablesTest, KeptBalancesAnswerAsEveryInvoiceLessItsPayments) {
  struct Row {
    double subtotal;
    json due;
    std::string store;
    std::string type = "F1";
    std::vector<double> payments = {};
  };
  const Row rows[] = {
      {100, days_before(5), "S1", "F1", {60, 39.996}},
      {100, days_before(31), "", "F1", {99.99}},
      {50, days_before(0), "S2", "F1", {80}},
      {0.1, days_before(-3), "S1"},
      {0.2, days_before(-3), "S1"},
      {0.7, days_before(90), ""},
      {-40, days_before(5), "S1", "R1"},
      {25.5, days_before(91), "S2", "R4", {0.5}},
      {12.34, nullptr, ""},
      {7.5, "15/01/2041", "S1"},
      {19.99, "2040-02-29", "S2"},
      {300, "2041-03-14T23:00:00+01:00", "S1", "F1", {100, 100}},
      {42, days_before(61), "S1", "F2"},
      {500, days_before(10), "", "SEED"},
  };
  std::vector<int64_t> ids;
  for (const Row& r : rows) {
    ids.push_back(add_invoice({.date = "2041-01-01",
                               .subtotal = r.subtotal,
                               .vat = 0,
                               .type = r.type,
                               .store = r.store,
                               .due = r.due}));
    for (const double paid : r.payments) add_payment(ids.back(), paid);
  }
  expect_model_answers("stored");
  exec("UPDATE payments SET amount = 50 WHERE source_id = ? AND amount = 60", {ids[0]});
  exec("UPDATE payments SET source_id = ? WHERE source_id = ?", {ids[3], ids[2]});
  exec("DELETE FROM payments WHERE source_id = ? AND amount = 99.99", {ids[1]});
  add_payment(ids[5], 0.69);
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {ids[4]});
  exec("UPDATE invoices SET total_amount = 90.5, due_date = ? WHERE id = ?",
       {days_before(200), ids[8]});
  exec("UPDATE invoices SET store_id = 'S2' WHERE id = ?", {ids[9]});
  exec("DELETE FROM invoices WHERE id = ?", {ids[10]});
  expect_model_answers("changed");

  exec("DELETE FROM receivable_balances");
  exec("DELETE FROM schema_steps WHERE name = 'receivable_balances'");
  EXPECT_EQ(value("SELECT COUNT(*) FROM receivable_days"), 0);
  StorageService{db_file()};
  expect_model_answers("counted at opening");
}

// Each write of an invoice or of its payments, whatever road it comes by, counts again in the
// store the balances it moves: nothing is left to the reader, and the kept balances are the
// model's after every write.
TEST_F(ReceivablesTest, EachWriteCountsItsInvoicesBalancesAsTheModel) {
  std::vector<int64_t> ids;
  for (const auto& [open, store] :
       {std::pair{100.0, "S1"}, std::pair{80.0, "S2"}, std::pair{60.0, ""}, std::pair{45.5, "S1"},
        std::pair{30.0, "S2"}}) {
    ids.push_back(add_invoice({.date = "2041-01-01",
                               .subtotal = open,
                               .vat = 0,
                               .store = store,
                               .due = days_before(10)}));
  }
  add_payment(ids[1], 20);
  add_payment(ids[1], 0.5);
  add_payment(ids[3], 45.49);
  struct Write {
    const char* name;
    std::function<void()> write;
  };
  const Write writes[] = {
      {"annulled through the store", [&] { EXPECT_TRUE(store().set_annulled(ids[0])); }},
      {"its annulment taken back",
       [&] { exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {ids[0]}); }},
      {"made a cancellation record",
       [&] { exec("UPDATE invoices SET invoice_type = 'ANUL' WHERE id = ?", {ids[2]}); }},
      {"a payment added", [&] { add_payment(ids[0], 99.99); }},
      {"a payment's amount changed",
       [&] {
         exec("UPDATE payments SET amount = 10 WHERE source_id = ? AND amount = 20", {ids[1]});
       }},
      {"a payment removed",
       [&] { exec("DELETE FROM payments WHERE source_id = ? AND amount = 0.5", {ids[1]}); }},
      {"a payment moved to another invoice",
       [&] {
         exec("UPDATE payments SET source_id = ? WHERE source_id = ?", {ids[4], ids[3]});
       }},
      {"a payment moved to a spending",
       [&] { exec("UPDATE payments SET source_type = 'spending' WHERE source_id = ?", {ids[0]}); }},
      {"a total changed",
       [&] { exec("UPDATE invoices SET total_amount = 75.25 WHERE id = ?", {ids[1]}); }},
      {"a due date changed",
       [&] {
         exec("UPDATE invoices SET due_date = ? WHERE id = ?",
              {days_before(45) + "T18:30", ids[1]});
       }},
      {"a store changed",
       [&] { exec("UPDATE invoices SET store_id = 'S3' WHERE id = ?", {ids[3]}); }},
      {"an invoice renumbered onto payments of its new id",
       [&] {
         add_payment(9000, 12.5);
         exec("UPDATE invoices SET id = 9000 WHERE id = ?", {ids[4]});
       }},
      {"an invoice removed", [&] { exec("DELETE FROM invoices WHERE id = ?", {ids[1]}); }},
      {"an invoice pulled from the hub",
       [&] {
         EXPECT_EQ(store().apply_remote_record({{"table", "invoices"},
                                                {"sync_uid", "m-1"},
                                                {"origin_device_id", "dev-b"},
                                                {"store_id", "S2"},
                                                {"payload",
                                                 {{"invoice_number", "M-1"},
                                                  {"invoice_type", "F1"},
                                                  {"issue_date", "2041-01-05"},
                                                  {"total_amount", 55.55},
                                                  {"due_date", days_before(70)}}}}),
                   "applied");
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    w.write();
    EXPECT_EQ(listed(), json::array());
    EXPECT_EQ(kept(), model());
  }
  expect_model_answers("written");
}

// A payment stored is taken off its invoice's kept balance alone while that balance stays open,
// the payment is of whole cents and the payments stay within what a double sum keeps on the
// cent; every other is counted again from the rows. Either way the balances and the dashboard
// answer as the model after each one.
TEST_F(ReceivablesTest, EachPaymentLeavesItsInvoicesBalanceAsTheModel) {
  const int64_t a = add_invoice(
      {.date = "2041-01-01", .subtotal = 100, .vat = 0, .store = "S1", .due = days_before(5)});
  const int64_t b = add_invoice(
      {.date = "2041-01-01", .subtotal = 1000, .vat = 0, .store = "S2", .due = days_before(40)});
  const int64_t c = add_invoice(
      {.date = "2041-01-01", .subtotal = 0, .vat = 0, .total = 2147483647, .due = days_before(70)});
  const auto pay = [&](int64_t id, json amount, int times = 1) {
    exec(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?) INSERT "
        "INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', ?, 'in', ? "
        "FROM n",
        {times, id, amount});
  };
  struct Step {
    const char* name;
    std::function<void()> write;
    int64_t invoice;
    bool listed;  // left to the reader
  };
  const Step steps[] = {
      {"a part paid", [&] { pay(a, 20); }, a, false},
      {"half a euro", [&] { pay(a, 0.5); }, a, false},
      {"a reversal", [&] { pay(a, -10); }, a, false},
      {"the rest paid", [&] { pay(a, 89.5); }, a, false},
      {"paid over", [&] { pay(a, 5); }, a, false},
      {"a reversal opens it again", [&] { pay(a, -20); }, a, false},
      {"paid again once open", [&] { pay(a, 1.25); }, a, false},
      {"a payment under an id given up",
       [&] {
         const json last = value("SELECT MAX(id) FROM payments");
         exec("DELETE FROM payments WHERE id = ?", {last});
         exec(
             "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (?, "
             "'invoice', ?, 'in', 2.5)",
             {last, a});
       },
       a, false},
      {"off the cent", [&] { pay(a, 0.005); }, a, true},
      {"after the reader counted it",
       [&] {
         exec("DELETE FROM payments WHERE source_id = ? AND amount = 0.005", {a});
         exec("DELETE FROM receivable_balances WHERE invoice_id = ?", {a});
         exec("INSERT INTO receivable_changes (invoice_id) VALUES (?)", {a});
         receivables(ymd(2041, 3, 15));
         pay(a, 3);
       },
       a, false},
      {"and once more", [&] { pay(a, 3); }, a, false},
      {"999 cents", [&] { pay(b, 0.01, 999); }, b, false},
      {"the thousandth", [&] { pay(b, 0.01); }, b, false},
      {"one more than a double sum keeps", [&] { pay(b, 0.01); }, b, true},
      {"two thousand million", [&] { pay(c, 2000000000); }, c, false},
      {"back and forth to a million million",
       [&] {
         for (const int amount : {-2000000000, 2000000000, -2000000000, 2000000000}) {
           pay(c, amount);
         }
       },
       c, false},
      {"beyond a million million", [&] { pay(c, -2000000000); }, c, true},
      {"to a spending",
       [&] {
         exec(
             "INSERT INTO payments (source_type, source_id, direction, amount) VALUES "
             "('spending', ?, 'out', 7)",
             {a});
       },
       a, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(listed(), step.listed ? json::array({json::array({step.invoice})}) : json::array());
    expect_model_answers(step.name);
    EXPECT_EQ(kept(), model());
  }
}

// A value whose balance SQL cannot count as the reader does is left to the reader, its invoice
// listed by the write; a due date with a time or an empty one is counted by the store itself.
// Either way the answer is the model's.
TEST_F(ReceivablesTest, OddValuesAreLeftToTheReaderAndAnswerAsTheModel) {
  const std::string pay =
      "INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('invoice', ?, "
      "'in', ";
  const std::string set = "UPDATE invoices SET ";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each on the invoice's id
    bool listed;
  };
  const Case cases[] = {
      {"a total as text", {set + "total_amount = '1_000.50' WHERE id = ?"}, true},
      {"an empty blob as the total", {set + "total_amount = X'' WHERE id = ?"}, true},
      {"a blob paid", {pay + "X'3130')"}, true},
      {"a payment as text", {pay + "'5 EUR')"}, true},
      {"a total off the cent", {set + "total_amount = 20.004 WHERE id = ?", pay + "0.006)"}, true},
      {"a total beyond 32 bits", {set + "total_amount = 3000000000 WHERE id = ?"}, true},
      {"more payments than a double sum keeps on the cent",
       {"WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1001) INSERT "
        "INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', ?, 'in', "
        "0.01 FROM n"},
       true},
      {"a due date with a time",
       {set + "due_date = '2041-03-10T09:30:00+01:00' WHERE id = ?"},
       false},
      {"an empty due date", {set + "due_date = '' WHERE id = ?"}, false},
      {"a due date of another form", {set + "due_date = '10/03/2041' WHERE id = ?"}, true},
      {"a due date in basic form", {set + "due_date = '20410310' WHERE id = ?"}, true},
      {"a week date", {set + "due_date = '2041-W10-7' WHERE id = ?"}, true},
      {"a day its month lacks", {set + "due_date = '2041-02-29' WHERE id = ?"}, true},
      {"the year zero", {set + "due_date = '0000-03-10' WHERE id = ?"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM invoices");
    exec("DELETE FROM payments");
    const int64_t id = add_invoice(
        {.date = "2041-01-01", .subtotal = 100, .vat = 0, .store = "S1", .due = days_before(5)});
    for (const std::string& sql : c.writes) exec(sql, {id});
    EXPECT_EQ(listed(), c.listed ? json::array({json::array({id})}) : json::array());
    expect_model_answers(c.name);
  }
}

// Another program's connection, without this program's SQL functions, writes invoices and
// payments: its writes land, and the store counts them as its own.
TEST_F(ReceivablesTest, AnotherProgramsWritesAreCountedByTheStore) {
  const int64_t annulled = owed(100, days_before(5));
  const int64_t paid = owed(50, days_before(40));
  const std::string sql =
      "UPDATE invoices SET annulled = 1 WHERE id = " + std::to_string(annulled) +
      "; INSERT INTO payments (source_type, source_id, direction, amount) VALUES ('invoice', " +
      std::to_string(paid) +
      ", 'in', 20); INSERT INTO invoices (issue_date, invoice_type, total_amount, due_date, "
      "store_id, hash_value) VALUES ('2041-01-02', 'F1', 33.3, '2041-03-01', 'S2', 'shell');";
  const auto shell = qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\" 2>&1");
  ASSERT_EQ(shell.status, 0) << shell.output;
  EXPECT_EQ(listed(), json::array());
  EXPECT_EQ(kept().size(), 2u);
  expect_model_answers("written by another program");
}

// Another program's REPLACE deletes the rows sharing a key with the row it writes, without their
// delete trigger. The kept figures forget those rows before the write and count them again when
// read: the dashboard, the statistics, the series and waiting counts and the balances answer as
// the store counting everything again from its rows, the balances as the model.
TEST_F(ReceivablesTest, RowsAnotherProgramReplacesAreCountedAgainAsTheRows) {
  const auto answers = [&] { return kept_answers(); };
  const std::string columns =
      "issue_date, invoice_type, subtotal, total_vat, total_amount, recipient_nif, "
      "recipient_name, store_id, due_date, issuer_nif, invoice_series, invoice_number";
  struct Case {
    const char* name;
    std::string sql;   // {a} and {b}: the two invoices' ids
    int64_t invoices;  // left stored
  };
  const Case cases[] = {
      {"an invoice re-dated by INSERT OR REPLACE of its id",
       "INSERT OR REPLACE INTO invoices (id, hash_value, " + columns +
           ") SELECT id, hash_value, '2041-03-01'" + columns.substr(10) +
           " FROM invoices WHERE id = {a}",
       2},
      {"an invoice stored onto another's number key",
       "REPLACE INTO invoices (hash_value, " + columns + ") SELECT 'new', '2041-02-20'" +
           columns.substr(10) + " FROM invoices WHERE id = {b}",
       2},
      {"an invoice's key updated onto another's",
       "UPDATE OR REPLACE invoices SET hash_value = (SELECT hash_value FROM invoices WHERE id = "
       "{b}) WHERE id = {a}",
       1},
      {"an invoice's id updated onto another's",
       "UPDATE OR REPLACE invoices SET id = {b} WHERE id = {a}", 1},
      {"a spending replaced by its id",
       "REPLACE INTO spendings (id, issue_date, base, store_id) SELECT id, issue_date, base, "
       "store_id FROM spendings",
       2},
      {"a payment replaced onto another invoice",
       "REPLACE INTO payments (id, source_type, source_id, direction, amount, payment_date) "
       "SELECT id, 'invoice', {b}, direction, amount, payment_date FROM payments WHERE "
       "source_id = {a}",
       2},
      {"an invoice kept by INSERT OR IGNORE",
       "INSERT OR IGNORE INTO invoices (id, hash_value, issue_date, invoice_type, subtotal) "
       "VALUES ({a}, 'ignored', '2041-03-03', 'F1', 5)",
       2},
      {"an invoice kept by an upsert of its key",
       "INSERT INTO invoices (hash_value, issue_date, invoice_type, subtotal, total_amount) "
       "SELECT hash_value, '2041-03-03', 'F1', 5, 5 FROM invoices WHERE id = {a} ON CONFLICT "
       "(hash_value) DO UPDATE SET total_amount = 200",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"invoices", "payments", "spendings"}) {
      exec("DELETE FROM " + std::string(table));
    }
    const int64_t a = add_invoice(
        {.date = "2041-01-10", .subtotal = 100, .vat = 21, .store = "S1", .due = days_before(5)});
    const int64_t b = add_invoice(
        {.date = "2041-02-10", .subtotal = 100, .vat = 21, .store = "S1", .due = days_before(40)});
    exec("UPDATE invoices SET issuer_nif = 'B1', invoice_series = 'A', invoice_number = id");
    add_payment(a, 50);
    add_spending("2041-01-15", 100, "S1");
    answers();  // every figure kept and read before the write
    std::string sql = c.sql;
    for (const auto& [name, id] : {std::pair{"{a}", a}, std::pair{"{b}", b}}) {
      for (std::size_t at; (at = sql.find(name)) != std::string::npos;) {
        sql.replace(at, 3, std::to_string(id));
      }
    }
    const auto shell = qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\" 2>&1");
    ASSERT_EQ(shell.status, 0) << shell.output;
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), c.invoices);
    const json kept = answers();
    EXPECT_EQ(kept["statistics"]["count"], c.invoices) << kept["statistics"];
    expect_model_answers(c.name);
    // The same store counting every figure again from its rows.
    exec("DELETE FROM kept_figures_schema");
    StorageService{db_file()};
    EXPECT_EQ(answers(), kept);
  }
}

// Many random writes of another program's connection (inserts, updates and deletes, INSERT OR
// REPLACE, REPLACE, UPDATE OR REPLACE, INSERT OR IGNORE, upserts, with recursive triggers on and
// off, a rolled-back savepoint) onto the invoices, payments and spendings, the figures read
// between some of them and not others: every kept figure answers as the same store counting
// everything again from its rows, the balances as the model.
TEST_F(ReceivablesTest, RandomWritesOfAnotherProgramLeaveEveryFigureAsItsRecount) {
  std::mt19937 random(112);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto one_of = [&](std::initializer_list<const char*> values) {
    return std::string(values.begin()[pick(values.size())]);
  };
  // The id of one of the table's first rows, or none (a new row, or a write that finds none).
  const auto some_row = [&](const std::string& table) {
    return "(SELECT id FROM " + table + " ORDER BY id LIMIT 1 OFFSET " + std::to_string(pick(6)) +
           ")";
  };
  int64_t fresh = 1000;  // numbers and fingerprints no other row holds
  // An invoice's values after its id: a few dates, stores, amounts, numbers and fingerprints,
  // so that its keys often meet another row's.
  const auto invoice_values = [&](bool unique) {
    const std::string subtotal = one_of({"100", "45.5", "0.1", "250"});
    const std::string number = unique ? std::to_string(++fresh) : std::to_string(1 + pick(5));
    const std::string hash = unique ? "u" + std::to_string(fresh) : "h" + std::to_string(pick(8));
    return one_of({"'2041-01-10'", "'2041-02-20'", "'2041-03-05'", "'2040-12-31'"}) + ", " +
           one_of({"'F1'", "'F1'", "'R1'", "'ANUL'"}) + ", " + subtotal + ", " + subtotal +
           " * 0.21, " + subtotal + " * 1.21, " + one_of({"'B11111111'", "'A22222222'"}) + ", " +
           one_of({"'S1'", "'S2'", "''"}) + ", '" + days_before(static_cast<int>(pick(70))) +
           "', 'B1', 'A', '" + number + "', '" + hash + "'";
  };
  const std::string invoice_columns =
      "issue_date, invoice_type, subtotal, total_vat, total_amount, recipient_nif, store_id, "
      "due_date, issuer_nif, invoice_series, invoice_number, hash_value";
  const std::vector<std::function<std::string()>> writes = {
      [&] {
        return "INSERT OR REPLACE INTO invoices (id, " + invoice_columns + ") VALUES (" +
               some_row("invoices") + ", " + invoice_values(false) + ")";
      },
      [&] {
        return "REPLACE INTO invoices (" + invoice_columns + ") VALUES (" + invoice_values(false) +
               ")";
      },
      [&] {
        return "PRAGMA recursive_triggers = ON; REPLACE INTO invoices (id, " + invoice_columns +
               ") VALUES (" + some_row("invoices") + ", " + invoice_values(false) +
               "); PRAGMA recursive_triggers = OFF";
      },
      [&] {
        return "INSERT OR IGNORE INTO invoices (id, " + invoice_columns + ") VALUES (" +
               some_row("invoices") + ", " + invoice_values(false) + ")";
      },
      [&] {
        return "INSERT INTO invoices (" + invoice_columns + ") VALUES (" + invoice_values(true) +
               ")";
      },
      [&] {
        return "INSERT INTO invoices (" + invoice_columns +
               ") SELECT issue_date, invoice_type, subtotal, total_vat, total_amount, "
               "recipient_nif, store_id, due_date, issuer_nif, invoice_series, '" +
               std::to_string(++fresh) +
               "', hash_value FROM invoices WHERE id = " + some_row("invoices") +
               " ON CONFLICT (hash_value) DO UPDATE SET total_amount = total_amount + 7, "
               "issue_date = '2041-03-20'";
      },
      [&] {
        return "UPDATE OR REPLACE invoices SET hash_value = 'h" + std::to_string(pick(8)) +
               "', invoice_number = '" + std::to_string(1 + pick(5)) +
               "' WHERE id = " + some_row("invoices");
      },
      [&] {
        return "UPDATE OR REPLACE invoices SET id = COALESCE(" + some_row("invoices") +
               ", 900) WHERE id = " + some_row("invoices");
      },
      [&] {
        // OR IGNORE: a type made countable again may meet another row's number.
        return "UPDATE OR IGNORE invoices SET " +
               one_of({"annulled = 1 - COALESCE(annulled, 0)", "issue_date = '2041-02-02'",
                       "store_id = 'S2'",
                       "subtotal = subtotal + 1, total_amount = total_amount + 1",
                       "invoice_type = 'F2'"}) +
               " WHERE id = " + some_row("invoices");
      },
      [&] { return "DELETE FROM invoices WHERE id = " + some_row("invoices"); },
      [&] {
        return "REPLACE INTO payments (id, source_type, source_id, direction, amount, "
               "payment_date) VALUES (" +
               some_row("payments") + ", 'invoice', COALESCE(" + some_row("invoices") +
               ", 900), 'in', " + one_of({"20", "50", "121", "0.5"}) + ", '2041-01-20')";
      },
      [&] {
        return "UPDATE payments SET source_id = COALESCE(" + some_row("invoices") +
               ", 900) WHERE id = " + some_row("payments");
      },
      [&] { return "DELETE FROM payments WHERE id = " + some_row("payments"); },
      [&] {
        return "REPLACE INTO spendings (id, issue_date, base, total, store_id) VALUES (" +
               some_row("spendings") + ", " +
               one_of({"'2041-01-15'", "'2041-02-15'", "'2041-03-15'"}) + ", " +
               one_of({"100", "12.34"}) + ", 121, " + one_of({"'S1'", "'S2'", "''"}) + ")";
      },
      [&] { return "DELETE FROM spendings WHERE id = " + some_row("spendings"); },
      [&] {
        return "SAVEPOINT s; DELETE FROM invoices; DELETE FROM payments; ROLLBACK TO s; RELEASE "
               "s";
      },
  };
  for (int k = 0; k < 4; ++k) {
    exec("INSERT INTO invoices (" + invoice_columns + ") VALUES (" + invoice_values(true) + ")");
  }
  exec(
      "INSERT INTO payments (source_type, source_id, direction, amount, payment_date) SELECT "
      "'invoice', id, 'in', 30, '2041-01-20' FROM invoices");
  add_spending("2041-01-15", 100, "S1");
  for (int step = 0; step < 60 && !HasFailure(); ++step) {
    std::string sql;
    for (std::size_t n = 1 + pick(3); n > 0; --n) sql += writes[pick(writes.size())]() + ";";
    SCOPED_TRACE(std::to_string(step) + ": " + sql);
    const auto shell = qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\" 2>&1");
    ASSERT_EQ(shell.status, 0) << shell.output;
    if (pick(2) == 0) continue;  // left unread until a later write
    const json kept = kept_answers();
    expect_model_answers("written");
    if (step % 3 != 0) continue;
    exec("DELETE FROM kept_figures_schema");
    StorageService{db_file()};
    EXPECT_EQ(kept_answers(), kept);
  }
}

// An amount the kept cents cannot hold is left to the reader: the balance answers as the
// reader's own sum of the stored amounts, beside one the cents hold.
TEST_F(ReceivablesTest, TotalsTheKeptCentsCannotHoldAreLeftToTheReader) {
  for (const double total : {1e15, 9.3e16, 1e17, 1e300}) {
    SCOPED_TRACE(total);
    exec("DELETE FROM invoices");
    exec("DELETE FROM payments");
    const int64_t huge = owed(100, days_before(5));
    owed(20, days_before(5));
    add_payment(huge, 50);
    const std::string sql = "UPDATE invoices SET total_amount = " + utils::float_repr(total) +
                            " WHERE id = " + std::to_string(huge);
    const auto shell = qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\" 2>&1");
    ASSERT_EQ(shell.status, 0) << shell.output;
    const double open = utils::round2(total - 50.0);
    for (int read = 0; read < 2; ++read) {
      const json answer = receivables(ymd(2041, 3, 15));
      const json owed = bucket(answer, "d30");
      EXPECT_EQ(owed["amount"].get<double>(), open + 20.0) << answer;
      EXPECT_EQ(owed["count"], 2) << answer;
      EXPECT_GT(answer["total"].get<double>(), 0.0) << answer;
    }
  }
}

// A store whose triggers only listed the invoices a write moved gets those that count them at
// its next start.
TEST_F(ReceivablesTest, AStoreWithTheListingTriggersGetsTheCountingOnesAtItsNextStart) {
  const int64_t id = owed(100, days_before(5));
  {
    utils::sqlite::Connection c = conn();
    c.execute("DROP TRIGGER invoices_receivable_update");
    c.execute(
        "CREATE TRIGGER invoices_receivable_update AFTER UPDATE OF id, invoice_type, annulled, "
        "store_id, total_amount, due_date ON invoices BEGIN\nINSERT OR IGNORE INTO "
        "receivable_changes (invoice_id) VALUES (OLD.id);\nINSERT OR IGNORE INTO "
        "receivable_changes (invoice_id) VALUES (NEW.id);\nEND");
    c.commit();
  }
  StorageService{db_file()};
  // The store whose triggers changed counted everything again, which the reader finishes.
  receivables(ymd(2041, 3, 15));
  exec("UPDATE invoices SET total_amount = 40 WHERE id = ?", {id});
  EXPECT_EQ(listed(), json::array());
  EXPECT_EQ(kept(), model());
  EXPECT_EQ(kept().at(id).cents, 4000);
}

// The rectificatives standing in an invoice's chain (by difference, a cancellation, one of a
// rectificative) count in its balance, with their payments, and have none of their own; a
// rejected or annulled one counts for nothing and leaves its own rectificatives standing. Each
// write is counted at the next read, a restart between them too.
TEST_F(ReceivablesTest, TheRectificativesStandingInAnInvoicesChainCountInItsBalance) {
  const auto add = [&](const std::string& number, const std::string& type, double total,
                       const std::string& rectifies) {
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "issuer_nif, full_invoice_number, environment, due_date, hash_value, invoice_data) "
        "VALUES ('2041-01-01', ?, ?, 0, ?, 'B12345674', ?, 'preproduction', ?, ?, ?)",
        {type, total, total, number, days_before(5), "h" + number,
         json{{"original_invoice_number", rectifies}}.dump()});
    return value("SELECT MAX(id) FROM invoices").get<int64_t>();
  };
  const int64_t invoice = add("A-1", "F1", 121.0, "");
  const int64_t other = add("A-2", "F1", 50.0, "");
  int64_t difference = 0;
  int64_t cancellation = 0;
  int64_t of_difference = 0;
  struct Step {
    const char* name;
    std::function<void()> write;
    int64_t cents;  // the invoice's kept balance, 0 for none
  };
  const std::vector<Step> steps = {
      {"issued", [] {}, 12100},
      {"a difference taking back", [&] { difference = add("R-1", "R1", -12.1, "a-1 "); }, 10890},
      {"its own rectificative", [&] { of_difference = add("R-2", "R1", 12.1, "R-1"); }, 12100},
      {"a payment of the rectificative", [&] { add_payment(of_difference, 2.1); }, 11890},
      {"the difference rejected",
       [&] {
         exec("UPDATE invoices SET aeat_status = 'Incorrecto:1100' WHERE id = ?", {difference});
       },
       13100},
      {"corrected",
       [&] { exec("UPDATE invoices SET aeat_status = 'pending' WHERE id = ?", {difference}); },
       11890},
      {"the difference annulled",
       [&] { exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {difference}); }, 13100},
      {"a full cancellation", [&] { cancellation = add("R-3", "R1", -131.0, "A-1"); }, 0},
      {"the cancellation removed",
       [&] { exec("DELETE FROM invoices WHERE id = ?", {cancellation}); }, 13100},
      {"a restart", [&] { StorageService{db_file()}; }, 13100},
      // The annulled invoice bills nothing; the rectificative standing in its chain still does.
      {"the invoice annulled",
       [&] { exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {invoice}); }, 1000},
      {"a payment of the annulled invoice", [&] { add_payment(invoice, 4.0); }, 600},
      {"its last rectificative annulled",
       [&] { exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {of_difference}); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    receivables(ymd(2041, 3, 15));
    const Balances balances = kept();
    const auto found = balances.find(invoice);
    EXPECT_EQ(found == balances.end() ? 0 : found->second.cents, step.cents);
    // No rectificative has a balance of its own; the other invoice keeps its own.
    for (const int64_t id : {difference, cancellation, of_difference}) {
      EXPECT_FALSE(balances.contains(id)) << id;
    }
    EXPECT_EQ(balances.at(other).cents, 5000);
    EXPECT_EQ(listed(), json::array());
  }
}

TEST_F(ReceivablesTest, AnUnreadableStoredTotalIsAnErrorNotASettledInvoice) {
  add_invoice({.subtotal = 10, .total = "diez", .due = days_before(5)});
  EXPECT_THROW(receivables(ymd(2041, 3, 15)), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
