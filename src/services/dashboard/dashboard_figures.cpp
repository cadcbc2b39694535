// The dashboard's readers of invoiced and spent amounts: range totals from the kept day
// figures, month series from the kept month figures, and the customer ranking from the kept
// customer day figures, on the caller's connection.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "models/number.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_issue_period.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using dashboard_stats::share;
using utils::sqlite::Params;

namespace {

// The rows of `table` whose date(issue_date) falls in the range and that meet `where` (empty
// or starting with " AND ") and the store clause, as a subquery of `columns` in stored order,
// so that sums add up as over the table. A plain 'YYYY-MM-DD' date reads as itself or, past the
// month's last day, a few days later, never earlier: those are found by their range from a
// month before, through the table's covering date index; every other value through its own
// index.
std::string issued_rows(std::string_view table, std::string_view columns, std::string_view where,
                        dashboard_stats::DateRange range, const std::string& store_id,
                        Params& params) {
  const hub_sync::StoreClause store = hub_sync::store_clause(store_id);
  const std::string first = utils::format_iso_date(range.first);
  const std::string last = utils::format_iso_date(range.last);
  const std::chrono::year_month before =
      range.first.year() / range.first.month() - std::chrono::months{1};
  const std::string unusual(storage_schema::UNUSUAL_ISSUE_DATE);
  const std::string tail = " AND date(issue_date) BETWEEN ? AND ?" + std::string(where) + store.sql;
  auto branch = [&](std::string_view from, const std::string& dates) {
    return "SELECT id, " + std::string(columns) + " FROM " + std::string(from) + " WHERE " + dates +
           tail;
  };
  // Named, since a store's own index would otherwise win and read every row of the store.
  const std::string dated =
      std::string(table) + " INDEXED BY " +
      (table == "invoices" ? "idx_invoices_dashboard" : "idx_spendings_issue_date");
  params.insert(params.end(), {utils::format_iso_date(before / 1), last, first, last});
  params.insert(params.end(), store.params.begin(), store.params.end());
  params.insert(params.end(), {first, last});
  params.insert(params.end(), store.params.begin(), store.params.end());
  return "(" + branch(dated, "issue_date BETWEEN ? AND ? AND NOT (" + unusual + ")") +
         " UNION ALL " +
         branch(table, "id IN (SELECT id FROM " + std::string(table) + " WHERE " + unusual + ")") +
         " ORDER BY id)";
}

double amount(const json& value) { return value.is_null() ? 0.0 : value.get<double>(); }

int64_t count_of(const json& value) { return value.is_null() ? 0 : value.get<int64_t>(); }

// A stored text, or the empty text for none.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : utils::to_str(value);
}

std::string reportable() { return " AND " + std::string(REPORTABLE_SQL); }

// The kept day figures of `figures` over the range, or none where they cannot answer (a range
// across years among them).
std::optional<json> kept_days(utils::sqlite::Connection& conn,
                              const storage_schema::PeriodFigures& figures,
                              dashboard_stats::DateRange range, const std::string& store_id) {
  if (range.first.year() != range.last.year()) return std::nullopt;
  return storage_rows::day_span_sums(conn, figures, utils::format_iso_date(range.first),
                                     utils::format_iso_date(range.last), store_id);
}

// [who, MAX(recipient_name), MAX(recipient_nif), net, count] of each customer of the range's
// reportable rows and the store, in ranking order, from the kept day figures; none where they
// cannot answer (a range across years, values they cannot follow).
std::optional<std::vector<json>> kept_customers(utils::sqlite::Connection& conn,
                                                dashboard_stats::DateRange range,
                                                const std::string& store_id) {
  if (range.first.year() != range.last.year()) return std::nullopt;
  const std::string first = utils::format_iso_date(range.first);
  const std::string last = utils::format_iso_date(range.last);
  storage_schema::count_stale_customer_days(conn, store_id, first.substr(0, 4), first.substr(5),
                                            last.substr(5));
  std::vector<json> rows =
      conn.execute(
              "SELECT NULLIF(who, X'') AS key, MAX(NULLIF(recipient_name, X'')), "
              "MAX(NULLIF(recipient_nif, X'')), SUM(net) AS total, SUM(row_count), "
              "SUM(odd_values) FROM invoice_customer_days WHERE store_key = ? AND year = ? AND "
              "day BETWEEN ? AND ? GROUP BY who ORDER BY total DESC, key",
              {store_id, first.substr(0, 4), first.substr(5), last.substr(5)})
          .rows;
  for (const json& row : rows) {
    if (row[5] != 0) return std::nullopt;
  }
  return rows;
}

}  // namespace

DashboardStatsService::Invoiced DashboardStatsService::invoiced(Connection& conn, DateRange range,
                                                                const std::string& store_id) {
  std::optional<json> row = kept_days(conn, storage_schema::REPORTABLE_FIGURES, range, store_id);
  if (!row) {
    Params params;
    const std::string sql =
        "SELECT COUNT(*), COALESCE(SUM(subtotal), 0), COALESCE(SUM(total_vat), 0), "
        "COALESCE(SUM(total_amount), 0) FROM " +
        issued_rows("invoices", "subtotal, total_vat, total_amount", reportable(), range, store_id,
                    params);
    row = conn.query_one(sql, params);
  }
  return {count_of((*row)[0]), utils::round2(amount((*row)[1])), utils::round2(amount((*row)[2])),
          utils::round2(amount((*row)[3]))};
}

double DashboardStatsService::spent(Connection& conn, DateRange range,
                                    const std::string& store_id) {
  if (const std::optional<json> kept =
          kept_days(conn, storage_schema::SPENT_FIGURES, range, store_id)) {
    return utils::round2(amount((*kept)[1]));
  }
  Params params;
  const std::string sql = "SELECT COALESCE(SUM(base), 0) FROM " +
                          issued_rows("spendings", "base", "", range, store_id, params);
  return utils::round2(amount(conn.query_value(sql, params)));
}

DashboardStatsService::MonthSeries DashboardStatsService::by_month(
    Connection& conn, const storage_schema::PeriodFigures& figures, Date first,
    const std::string& store_id) {
  MonthSeries series;
  for (int step = 0; step < 2 * MONTHS_SHOWN; ++step) {
    const Date month = utils::shift_month(first, step);
    const int number = static_cast<int>(static_cast<unsigned>(month.month()));
    // The year as strftime writes it, which keys the figures.
    const json sums =
        storage_rows::period_sums(conn, figures, fmt::format("{:04d}", int(month.year())),
                                  storage_rows::MonthSpan{number, number}, store_id);
    const int64_t count = count_of(sums[0]);
    if (count != 0) {
      series[utils::format_iso_date(month).substr(0, 7)] = {utils::round2(amount(sums[1])), count};
    }
  }
  return series;
}

json DashboardStatsService::customers(Connection& conn, DateRange range,
                                      const std::string& store_id) {
  std::optional<std::vector<json>> grouped = kept_customers(conn, range, store_id);
  if (!grouped) {
    Params params;
    const std::string sql =
        "SELECT COALESCE(NULLIF(TRIM(recipient_nif), ''), TRIM(recipient_name)) AS who, "
        "MAX(recipient_name), MAX(recipient_nif), COALESCE(SUM(subtotal), 0) AS net, COUNT(*) "
        "FROM " +
        issued_rows("invoices", "recipient_nif, recipient_name, subtotal", reportable(), range,
                    store_id, params) +
        " GROUP BY who ORDER BY net DESC, who";
    grouped = std::move(conn.execute(sql, params).rows);
  }

  struct Customer {
    json row;
    double net;
  };
  std::vector<Customer> kept;
  for (json& row : *grouped) {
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
