// Shared fixture of the dashboard tests: a real store in the test's own folder, invoice,
// spending and payment rows written straight into it, and the charts answer for a fixed day.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/storage_test_support.h"
#include "utils/datetime.h"

namespace qv::services::testing {

inline dashboard_stats::Date ymd(int y, unsigned m, unsigned d) {
  return dashboard_stats::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

class DashboardTest : public StoreTest {
 protected:
  struct InvoiceRow {
    json date = "2025-03-10";
    double subtotal = 100;
    double vat = 21;
    json total;  // null: subtotal + vat
    std::string type = "F1";
    int annulled = 0;
    json nif = "B11111111";
    json name = "Cliente";
    std::string store;
    json due;
  };
  int64_t add_invoice(const InvoiceRow& r) {
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "annulled, recipient_nif, recipient_name, store_id, due_date, hash_value) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.date, r.type, r.subtotal, r.vat, r.total.is_null() ? json(r.subtotal + r.vat) : r.total,
         r.annulled, r.nif, r.name, r.store, r.due, "h" + std::to_string(++rows_)});
    return value("SELECT MAX(id) FROM invoices").get<int64_t>();
  }

  void add_spending(const std::string& date, double base, const std::string& store = "") {
    exec("INSERT INTO spendings (issue_date, base, store_id) VALUES (?, ?, ?)",
         {date, base, store});
  }

  void add_payment(int64_t invoice_id, double amount) {
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date) "
        "VALUES ('invoice', ?, 'in', ?, '2025-01-01')",
        {invoice_id, amount});
  }

  json charts(dashboard_stats::Date today, const std::string& period = "month",
              const std::string& store_id = "", bool finance = true) {
    return DashboardStatsService(store()).charts(period, store_id, finance, today);
  }

 private:
  int rows_ = 0;
};

}  // namespace qv::services::testing
