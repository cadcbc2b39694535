#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "services/dashboard/dashboard_test_support.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"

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
  auto former = [&](dashboard_stats::Date today, const std::string& store) {
    std::map<int64_t, double> paid;
    for (const json& r : conn()
                             .execute("SELECT source_id, SUM(amount) FROM payments WHERE "
                                      "source_type = 'invoice' GROUP BY source_id")
                             .rows) {
      paid[r[0].get<int64_t>()] = r[1].get<double>();
    }
    std::map<std::string, std::pair<double, int64_t>> buckets;
    for (const json& r :
         conn()
             .execute("SELECT id, total_amount, due_date FROM invoices NOT INDEXED WHERE " +
                          std::string(REPORTABLE_SQL) + (store.empty() ? "" : " AND store_id = ?") +
                          " ORDER BY id",
                      store.empty() ? utils::sqlite::Params{} : utils::sqlite::Params{store})
             .rows) {
      const double total = r[1].is_null() ? 0.0 : r[1].get<double>();
      const auto payments = paid.find(r[0].get<int64_t>());
      const double open = utils::round2(total - (payments == paid.end() ? 0.0 : payments->second));
      if (open <= DashboardStatsService::CENT) continue;
      const auto due = dashboard_stats::to_date(r[2]);
      const int64_t days =
          due ? (std::chrono::sys_days{today} - std::chrono::sys_days{*due}).count() : 0;
      for (const AgingBucket& b : DashboardStatsService::AGING) {
        if ((b.first_day && *b.first_day > days) || (b.last_day && *b.last_day < days)) continue;
        auto& [amount, count] = buckets[std::string(b.key)];
        amount = utils::round2(amount + open);
        ++count;
        break;
      }
    }
    return buckets;
  };
  auto expect_former = [&](const char* when) {
    for (const dashboard_stats::Date today : {ymd(2041, 3, 15), ymd(2041, 4, 30)}) {
      for (const std::string store : {"", "S1", "S2", "S3"}) {
        SCOPED_TRACE(std::string(when) + " " + utils::format_iso_date(today) + " " + store);
        const auto expected = former(today, store);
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
  };
  expect_former("stored");
  exec("UPDATE payments SET amount = 50 WHERE source_id = ? AND amount = 60", {ids[0]});
  exec("UPDATE payments SET source_id = ? WHERE source_id = ?", {ids[3], ids[2]});
  exec("DELETE FROM payments WHERE source_id = ? AND amount = 99.99", {ids[1]});
  add_payment(ids[5], 0.69);
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {ids[4]});
  exec("UPDATE invoices SET total_amount = 90.5, due_date = ? WHERE id = ?",
       {days_before(200), ids[8]});
  exec("UPDATE invoices SET store_id = 'S2' WHERE id = ?", {ids[9]});
  exec("DELETE FROM invoices WHERE id = ?", {ids[10]});
  expect_former("changed");

  exec("DELETE FROM receivable_balances");
  exec("DELETE FROM schema_steps WHERE name = 'receivable_balances'");
  EXPECT_EQ(value("SELECT COUNT(*) FROM receivable_days"), 0);
  StorageService{db_file()};
  expect_former("counted at opening");
}

TEST_F(ReceivablesTest, AnUnreadableStoredTotalIsAnErrorNotASettledInvoice) {
  add_invoice({.subtotal = 10, .total = "diez", .due = days_before(5)});
  EXPECT_THROW(receivables(ymd(2041, 3, 15)), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
