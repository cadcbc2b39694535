// What customers still owe, by days past the due date: every reportable invoice of the store
// less what the payment ledger records against it, open balances only.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

#include "models/number.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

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

}  // namespace

json DashboardStatsService::receivables(Connection& conn, Date today,
                                        const std::string& store_id) const {
  const hub_sync::StoreClause store = hub_sync::store_clause(store_id);
  const utils::sqlite::Rows invoices =
      conn.execute("SELECT id, total_amount, due_date FROM invoices WHERE " +
                       std::string(REPORTABLE_SQL) + store.sql + " ORDER BY id",
                   store.params);
  const std::map<int64_t, double> paid = storage_.get_paid_totals("invoice");

  struct Bucket {
    double amount = 0.0;
    int64_t count = 0;
  };
  std::array<Bucket, AGING.size()> buckets{};
  for (const json& row : invoices.rows) {
    const auto payments = paid.find(row[0].get<int64_t>());
    const double open =
        utils::round2(stored_total(row[1]) - (payments == paid.end() ? 0.0 : payments->second));
    if (open <= CENT) continue;
    const std::optional<Date> due = dashboard_stats::to_date(row[2]);
    const int64_t days_past_due =
        due ? (std::chrono::sys_days{today} - std::chrono::sys_days{*due}).count() : 0;
    for (std::size_t i = 0; i < AGING.size(); ++i) {
      if (!holds(AGING[i], days_past_due)) continue;
      buckets[i].amount = utils::round2(buckets[i].amount + open);
      ++buckets[i].count;
      break;
    }
  }

  std::vector<double> amounts;
  int64_t count = 0;
  for (const Bucket& bucket : buckets) {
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
