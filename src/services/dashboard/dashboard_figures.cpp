// The dashboard's readers of invoiced and spent amounts: range totals, month series and the
// customer ranking, each one aggregate query on the caller's connection.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <vector>

#include "models/number.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using dashboard_stats::share;
using utils::sqlite::Params;

namespace {

constexpr std::string_view IN_RANGE = " WHERE date(issue_date) BETWEEN ? AND ?";

// The range's two ISO bounds, then the store clause's parameters; the store fragment is
// appended to `sql`.
Params range_params(std::string& sql, dashboard_stats::DateRange range,
                    const std::string& store_id) {
  const hub_sync::StoreClause store = hub_sync::store_clause(store_id);
  sql += store.sql;
  Params params = {utils::format_iso_date(range.first), utils::format_iso_date(range.last)};
  params.insert(params.end(), store.params.begin(), store.params.end());
  return params;
}

double amount(const json& value) { return value.is_null() ? 0.0 : value.get<double>(); }

int64_t count_of(const json& value) { return value.is_null() ? 0 : value.get<int64_t>(); }

// A stored text, or the empty text for none.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : utils::to_str(value);
}

std::string reportable() { return " AND " + std::string(REPORTABLE_SQL); }

}  // namespace

DashboardStatsService::Invoiced DashboardStatsService::invoiced(Connection& conn, DateRange range,
                                                                const std::string& store_id) {
  std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(subtotal), 0), COALESCE(SUM(total_vat), 0), "
      "COALESCE(SUM(total_amount), 0) FROM invoices" +
      std::string(IN_RANGE) + reportable();
  const Params params = range_params(sql, range, store_id);
  const json row = conn.query_one(sql, params);
  return {count_of(row[0]), utils::round2(amount(row[1])), utils::round2(amount(row[2])),
          utils::round2(amount(row[3]))};
}

double DashboardStatsService::spent(Connection& conn, DateRange range,
                                    const std::string& store_id) {
  std::string sql = "SELECT COALESCE(SUM(base), 0) FROM spendings" + std::string(IN_RANGE);
  const Params params = range_params(sql, range, store_id);
  return utils::round2(amount(conn.query_value(sql, params)));
}

DashboardStatsService::MonthSeries DashboardStatsService::by_month(
    Connection& conn, std::string_view table, std::string_view column, std::string_view where,
    DateRange range, const std::string& store_id) {
  std::string sql = "SELECT strftime('%Y-%m', issue_date), COALESCE(SUM(" + std::string(column) +
                    "), 0), COUNT(*) FROM " + std::string(table) + std::string(IN_RANGE) +
                    std::string(where);
  Params params = range_params(sql, range, store_id);
  sql += " GROUP BY 1";
  MonthSeries series;
  for (const json& row : conn.execute(sql, params).rows) {
    const std::string key = text_of(row[0]);
    if (key.empty()) continue;
    series[key] = {utils::round2(amount(row[1])), count_of(row[2])};
  }
  return series;
}

json DashboardStatsService::customers(Connection& conn, DateRange range,
                                      const std::string& store_id) {
  std::string sql =
      "SELECT COALESCE(NULLIF(TRIM(recipient_nif), ''), TRIM(recipient_name)) AS who, "
      "MAX(recipient_name), MAX(recipient_nif), COALESCE(SUM(subtotal), 0) AS net, COUNT(*) "
      "FROM invoices" +
      std::string(IN_RANGE) + reportable();
  Params params = range_params(sql, range, store_id);
  sql += " GROUP BY who ORDER BY net DESC, who";

  struct Customer {
    json row;
    double net;
  };
  std::vector<Customer> kept;
  for (json& row : conn.execute(sql, params).rows) {
    const double net = amount(row[3]);
    if (net > 0) kept.push_back({std::move(row), net});
  }
  std::vector<double> nets;
  for (const Customer& customer : kept) nets.push_back(customer.net);
  const double whole = models::compensated_sum(nets).as_double();

  const std::size_t listed = std::min(kept.size(), TOP_CUSTOMERS);
  json top = json::array();
  for (std::size_t i = 0; i < listed; ++i) {
    const json& row = kept[i].row;
    std::string name = text_of(row[1]);
    if (name.empty()) name = text_of(row[0]);
    top.push_back({{"name", name},
                   {"nif", text_of(row[2])},
                   {"net", utils::round2(kept[i].net)},
                   {"count", count_of(row[4])},
                   {"pct", share(kept[i].net, whole)}});
  }
  const std::span<const double> beyond(nets.begin() + static_cast<std::ptrdiff_t>(listed),
                                       nets.end());
  const models::Number rest = models::compensated_sum(beyond).rounded2();
  return {{"top", std::move(top)},
          {"total", static_cast<int64_t>(kept.size())},
          {"other",
           {{"net", rest.to_json()},
            {"count", static_cast<int64_t>(kept.size() - listed)},
            {"pct", share(rest.as_double(), whole)}}}};
}

}  // namespace qv::services
