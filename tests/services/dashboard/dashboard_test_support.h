// Shared fixture of the dashboard tests: a real store in the test's own folder, invoice,
// spending and payment rows written straight into it, and the charts answer for a fixed day.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

// Another program's writes of the invoice columns an open balance reads, each an UPDATE that ends
// with the invoice's id; the due-date write sets `due_date`.
inline std::vector<std::string> balance_column_writes(const std::string& due_date) {
  return {"UPDATE invoices SET annulled = 1 - COALESCE(annulled, 0) WHERE id = ",
          "UPDATE invoices SET total_amount = total_amount + 15 WHERE id = ",
          "UPDATE invoices SET due_date = '" + due_date + "' WHERE id = ",
          "UPDATE invoices SET store_id = 'S2' WHERE id = ",
          "UPDATE invoices SET store_id = 'S1' WHERE id = "};
}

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

  // One invoice's open balance as the store keeps it.
  struct Balance {
    std::string store;
    std::string due;
    int64_t cents;
    bool operator==(const Balance&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Balance& b) {
      return out << b.store << " " << b.due << " " << b.cents;
    }
  };
  using Balances = std::map<int64_t, Balance>;

  // The open balance of every reportable invoice as reading it whole gives it: its stored total
  // (none, empty or zero counting 0) less the sum of its payments added in id order, rounded to
  // cents, kept above a cent; its due day as the dashboard reads a date.
  Balances model() const {
    utils::sqlite::Connection c = conn();
    Balances out;
    for (const json& r : c.execute("SELECT id, total_amount, due_date, store_id FROM invoices "
                                   "NOT INDEXED WHERE " +
                                   std::string(REPORTABLE_SQL))
                             .rows) {
      const json paid = c.query_value(
          "SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE source_type = 'invoice' "
          "AND source_id = ? ORDER BY id)",
          {r[0]});
      const double total = utils::truthy(r[1]) ? utils::to_float(r[1]).value() : 0.0;
      const double open = utils::round2(total - (paid.is_null() ? 0.0 : paid.get<double>()));
      if (open <= DashboardStatsService::CENT) continue;
      const auto due = dashboard_stats::to_date(r[2]);
      out[r[0].get<int64_t>()] = {r[3].is_string() ? r[3].get<std::string>() : "",
                                  due ? utils::format_iso_date(*due) : "",
                                  std::llround(open * 100)};
    }
    return out;
  }
  Balances kept() const {
    Balances out;
    for (const json& r :
         conn()
             .execute("SELECT invoice_id, store_id, due_key, cents FROM receivable_balances")
             .rows) {
      out[r[0].get<int64_t>()] = {r[1], r[2], r[3]};
    }
    return out;
  }

 private:
  int rows_ = 0;
};

}  // namespace qv::services::testing
