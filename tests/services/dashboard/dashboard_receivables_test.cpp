#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "services/dashboard/dashboard_test_support.h"
#include "utils/datetime.h"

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

TEST_F(ReceivablesTest, AnUnreadableStoredTotalIsAnErrorNotASettledInvoice) {
  add_invoice({.subtotal = 10, .total = "diez", .due = days_before(5)});
  EXPECT_THROW(receivables(ymd(2041, 3, 15)), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
