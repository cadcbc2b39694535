/*
 * Turns a period name and one day into three date ranges, then fills a single JSON answer from
 * them over one store connection. The ranges travel as an array in a fixed order, current,
 * previous and year ago, and the tile code relies on those positions. The month series does not
 * depend on the chosen period: it reads a window of 24 months ending in the month of that day. A
 * database error in a reader discards the partly filled answer.
 */
#include "services/dashboard/dashboard_stats_service.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

using namespace dashboard_stats;

namespace {

auto logger() { return utils::get_logger("services.dashboard_stats_service"); }

json iso_pair(DateRange range) {
  return json::array({utils::format_iso_date(range.first), utils::format_iso_date(range.last)});
}

json optional_number(std::optional<double> value) { return value ? json(*value) : json(nullptr); }

// Cuts 2024-05-15 to 2024-05, the key form of MonthSeries, so that a lookup finds its month.
std::string month_key(Date date) { return utils::format_iso_date(date).substr(0, 7); }

}  // namespace

json DashboardStatsService::charts(const std::string& period, const std::string& store_id,
                                   bool finance, std::optional<Date> today) const {
  const Period used = period_named(period).value_or(Period::month);
  // Read once, so that ranges, months and receivables agree on the day even when midnight passes
  // during the queries.
  const Date day = today ? *today : utils::date_of(utils::now_local());
  const Date start = period_start(used, day);
  // For a quarter on 15 May 2024 the current range runs from 1 April to 15 May 2024 and the
  // year-ago range from 1 April to 15 May 2023, so a running period is not set against a full one.
  const std::array<DateRange, 3> ranges = {DateRange{start, day}, previous_range(used, day),
                                           DateRange{year_before(start), year_before(day)}};

  json answer = {{"period", period_name(used)},
                 {"date_from", utils::format_iso_date(start)},
                 {"date_to", utils::format_iso_date(day)},
                 {"previous", iso_pair(ranges[1])},
                 {"year_ago", iso_pair(ranges[2])},
                 {"store_id", store_id},
                 {"has_expenses", finance},
                 {"has_customers", finance}};
  // Only database errors become an answer; others, such as the std::invalid_argument for an
  // unreadable invoice total in receivables, pass to the caller.
  try {
    storage_.with_connection([&](Connection& conn) {
      answer["kpis"] = kpis(conn, ranges, store_id, finance);
      answer["months"] = months(conn, day, store_id, finance);
      if (finance) {
        answer["customers"] = customers(conn, ranges[0], store_id);
        answer["receivables"] = receivables(conn, day, store_id);
      }
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("dashboard charts query failed: {}", error.what());
    return {{"ok", false}, {"reason", "query_failed"}};
  }
  answer["ok"] = true;
  return answer;
}

json DashboardStatsService::kpis(Connection& conn, const std::array<DateRange, 3>& ranges,
                                 const std::string& store_id, bool expenses) {
  std::array<Invoiced, 3> figures;
  std::array<double, 3> averages{};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    figures[i] = invoiced(conn, ranges[i], store_id);
    // A range without invoices keeps the average 0.0, which avoids a division by zero. Net 1000.00
    // over 3 invoices gives 333.33.
    if (figures[i].count != 0) {
      averages[i] = utils::round2(figures[i].net / static_cast<double>(figures[i].count));
    }
  }
  json tiles = {
      {"invoiced", kpi(figures[0].net, figures[1].net, figures[2].net)},
      {"invoices", kpi(figures[0].count, figures[1].count, figures[2].count)},
      {"average", kpi(averages[0], averages[1], averages[2])},
  };
  if (expenses) {
    std::array<double, 3> spendings{};
    std::array<double, 3> results{};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      spendings[i] = spent(conn, ranges[i], store_id);
      results[i] = utils::round2(figures[i].net - spendings[i]);
    }
    tiles["expenses"] = kpi(spendings[0], spendings[1], spendings[2]);
    tiles["result"] = kpi(results[0], results[1], results[2]);
  }
  return tiles;
}

// The figures come as JSON so that counts stay whole numbers in the tile, while the percentages
// are worked out on doubles. 120 against a previous 100 gives a change of 20.0; against 0 it gives
// null.
json DashboardStatsService::kpi(const json& current, const json& previous, const json& year_ago) {
  const double value = current.get<double>();
  return {{"value", current},
          {"previous", previous},
          {"year_ago", year_ago},
          {"change", optional_number(change(value, previous.get<double>()))},
          {"change_year", optional_number(change(value, year_ago.get<double>()))}};
}

json DashboardStatsService::months(Connection& conn, Date today, const std::string& store_id,
                                   bool expenses) {
  // Twelve shown months and the twelve before them: in May 2024 the shift is -23, so the window
  // starts in June 2022.
  const Date first = utils::shift_month(today, -(2 * MONTHS_SHOWN - 1));
  const MonthSeries invoiced_months =
      by_month(conn, storage_schema::REPORTABLE_FIGURES, first, store_id);
  const MonthSeries spent_months =
      expenses ? by_month(conn, storage_schema::SPENT_FIGURES, first, store_id) : MonthSeries{};
  // A month without rows is missing from the series and counts as zeros, so the chart has no
  // holes.
  auto figure = [](const MonthSeries& series, const std::string& key) {
    const auto found = series.find(key);
    return found == series.end() ? MonthFigure{} : found->second;
  };

  json entries = json::array();
  // Oldest month first; step 0 is the month of `today`, marked partial even on its last day.
  for (int step = MONTHS_SHOWN - 1; step >= 0; --step) {
    const Date month = utils::shift_month(today, -step);
    const std::string key = month_key(month);
    const std::string prev_key = month_key(utils::shift_month(month, -MONTHS_SHOWN));
    const MonthFigure current = figure(invoiced_months, key);
    json entry = {{"key", key},
                  {"net", current.amount},
                  {"count", current.count},
                  {"prev_key", prev_key},
                  {"prev_net", figure(invoiced_months, prev_key).amount},
                  {"partial", step == 0}};
    if (expenses) {
      const double spent_amount = figure(spent_months, key).amount;
      entry["expenses"] = spent_amount;
      entry["result"] = utils::round2(current.amount - spent_amount);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qv::services
