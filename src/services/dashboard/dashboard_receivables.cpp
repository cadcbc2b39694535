// What customers still owe, by days past the due date: every reportable invoice of the store
// less what the payment ledger records against it, open balances only, read from the balances
// the store keeps per due day.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/number.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::services {

using dashboard_stats::share;

namespace {

// A stored invoice total; an empty or zero one counts as 0.
double stored_total(const json& value) {
  if (!utils::truthy(value)) return 0.0;
  const std::optional<double> total = utils::to_float(value);
  if (!total) throw std::invalid_argument("unreadable invoice total: " + utils::to_str(value));
  return *total;
}

bool holds(const AgingBucket& bucket, int64_t days_past_due) {
  return (!bucket.first_day || *bucket.first_day <= days_past_due) &&
         (!bucket.last_day || *bucket.last_day >= days_past_due);
}

// The largest open balance kept as whole cents: the sums of many stay exact in 64 bits.
constexpr double HELD_BALANCE = 1e13;

// An open balance the kept cents cannot hold, left listed for the reader to count at each read.
struct ReadBalance {
  std::string store_id;
  std::optional<dashboard_stats::Date> due;
  double open;
};

// Counts again the open balance of every invoice the store's triggers left to the reader (odd
// values, or a store of before the balances): the invoice's stored total less the sum of its
// payments (added in stored order, as the payment totals add them), rounded to cents, kept when
// above a cent. Its few statements are prepared once for every invoice. Answers the balances too
// large for the kept cents, whose invoices stay listed.
std::vector<ReadBalance> count_changed_balances(utils::sqlite::Connection& conn) {
  const utils::sqlite::Rows changed = conn.execute(
      "SELECT c.invoice_id, i.id IS NOT NULL AND " + std::string(REPORTABLE_SQL) +
      ", i.total_amount, i.due_date, CASE WHEN typeof(i.store_id) = 'text' THEN i.store_id ELSE "
      "'' END, (SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE source_type = "
      "'invoice' AND source_id = c.invoice_id ORDER BY id)) FROM receivable_changes AS c LEFT "
      "JOIN invoices AS i ON i.id = c.invoice_id");
  std::vector<ReadBalance> read;
  if (changed.rows.empty()) return read;
  utils::sqlite::KeptStatements kept(conn);
  for (const json& row : changed.rows) {
    kept.run("DELETE FROM receivable_balances WHERE invoice_id = ?", {row[0]});
    if (row[1] == 1) {
      const double paid = row[5].is_null() ? 0.0 : row[5].get<double>();
      const double open = utils::round2(stored_total(row[2]) - paid);
      if (open > DashboardStatsService::CENT) {
        const std::optional<dashboard_stats::Date> due = dashboard_stats::to_date(row[3]);
        if (!(open < HELD_BALANCE)) {
          read.push_back({row[4].get<std::string>(), due, open});
          continue;
        }
        kept.run(
            "INSERT INTO receivable_balances (invoice_id, store_id, due_key, cents) VALUES (?, ?, "
            "?, ?)",
            {row[0], row[4], due ? utils::format_iso_date(*due) : std::string(),
             static_cast<int64_t>(std::llround(open * 100))});
      }
    }
    kept.run("DELETE FROM receivable_changes WHERE invoice_id = ?", {row[0]});
  }
  return read;
}

// The aging bucket a balance due on `due` falls in on `today`.
std::size_t bucket_of(const std::optional<dashboard_stats::Date>& due,
                      dashboard_stats::Date today) {
  const int64_t days_past_due =
      due ? (std::chrono::sys_days{today} - std::chrono::sys_days{*due}).count() : 0;
  for (std::size_t i = 0; i < DashboardStatsService::AGING.size(); ++i) {
    if (holds(DashboardStatsService::AGING[i], days_past_due)) return i;
  }
  return DashboardStatsService::AGING.size();
}

}  // namespace

json DashboardStatsService::receivables(Connection& conn, Date today, const std::string& store_id) {
  const std::vector<ReadBalance> read = count_changed_balances(conn);
  // Bucket sums in cents: each balance is a whole number of cents, so they add up exactly.
  struct Bucket {
    int64_t cents = 0;
    int64_t count = 0;
  };
  std::array<Bucket, AGING.size()> sums{};
  for (const json& row : conn.execute("SELECT due_key, cents, invoice_count FROM receivable_days "
                                      "WHERE store_key = ?",
                                      {store_id})
                             .rows) {
    const std::size_t i = bucket_of(dashboard_stats::to_date(row[0]), today);
    if (i == AGING.size()) continue;
    sums[i].cents += row[1].get<int64_t>();
    sums[i].count += row[2].get<int64_t>();
  }
  struct Amount {
    double amount = 0.0;
    int64_t count = 0;
  };
  std::array<Amount, AGING.size()> buckets{};
  for (std::size_t i = 0; i < AGING.size(); ++i) {
    buckets[i] = {static_cast<double>(sums[i].cents) / 100.0, sums[i].count};
  }
  // The balances the cents cannot hold, added as the reader adds them.
  for (const ReadBalance& balance : read) {
    if (!store_id.empty() && balance.store_id != store_id) continue;
    const std::size_t i = bucket_of(balance.due, today);
    if (i == AGING.size()) continue;
    buckets[i].amount += balance.open;
    ++buckets[i].count;
  }

  std::vector<double> amounts;
  int64_t count = 0;
  for (const Amount& bucket : buckets) {
    amounts.push_back(bucket.amount);
    count += bucket.count;
  }
  const double total = utils::round2(models::compensated_sum(amounts).as_double());
  const double overdue = utils::round2(total - buckets[0].amount);
  json listed = json::array();
  for (std::size_t i = 0; i < AGING.size(); ++i) {
    listed.push_back({{"key", AGING[i].key},
                      {"amount", buckets[i].amount},
                      {"count", buckets[i].count},
                      {"pct", share(buckets[i].amount, total)}});
  }
  return {{"total", total},
          {"overdue", overdue},
          {"overdue_pct", share(overdue, total)},
          {"count", count},
          {"buckets", std::move(listed)}};
}

}  // namespace qv::services
