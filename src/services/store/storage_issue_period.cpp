/*
 * Builds the SQL condition for a period of issue dates and answers its count and three sums, from
 * kept period rows or from the document rows themselves. period_sums() tries kept_period_sums()
 * first and falls back to a query made of issued_in() and figures_sql(); day_span_sums() adds up
 * day rows and leaves the fallback to its caller. A kept row marked stale is counted again before
 * use, so these reads can write through the connection. Placeholders are positional, so values
 * must be pushed in the order the SQL text uses them.
 */
#include "services/store/storage_issue_period.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_schema.h"
#include "utils/logging.h"

namespace qv::services::storage_rows {

using utils::sqlite::Connection;
using utils::sqlite::Params;

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("services.storage_service");
  return log;
}

// The count and sums of `figures` over the rows that meet `condition`. The rows are added in id
// order, whatever index finds them, so that the floating sums keep the bits they always had.
std::string figures_sql(const storage_schema::PeriodFigures& figures,
                        const std::string& condition) {
  // SUM over no rows is NULL, so COALESCE makes an empty period read as four zeros.
  return "SELECT COUNT(*), COALESCE(SUM(v1), 0), COALESCE(SUM(v2), 0), COALESCE(SUM(v3), 0) FROM "
         "(SELECT " +
         std::string(figures.sums[0]) + " AS v1, " + std::string(figures.sums[1]) + " AS v2, " +
         std::string(figures.sums[2]) + " AS v3 FROM " + std::string(figures.table) + " WHERE " +
         condition + " AND (" + std::string(figures.rows) + ") ORDER BY id)";
}

}  // namespace

// The values appear in the text as issuer, first day, last day, year, first month, last month. The
// issuer narrows only the date-range branch, so a caller that wants one issuer alone has to test
// it in its own query too. UNION ALL may repeat an id without effect, as IN only tests membership.
std::string issued_in_terms(const PeriodTerms& terms) {
  // The range holds every plain date strftime reads into the period (days run to 31 in every
  // month), and more; the strftime terms after it decide.
  std::string sql = "id IN (SELECT id FROM " + terms.table + " WHERE ";
  if (!terms.issuer.empty()) sql += "issuer_nif = " + terms.issuer + " AND ";
  sql += "issue_date BETWEEN " + terms.first_day + " AND " + terms.last_day +
         " UNION ALL SELECT id FROM " + terms.table + " WHERE " +
         std::string(storage_schema::UNUSUAL_ISSUE_DATE) +
         ") AND strftime('%Y', issue_date) = " + terms.year;
  // strftime gives the month as text such as "04"; the cast lets it compare with integer months.
  if (!terms.first_month.empty()) {
    sql += " AND CAST(strftime('%m', issue_date) AS INTEGER) BETWEEN " + terms.first_month +
           " AND " + terms.last_month;
  }
  return sql;
}

std::string issued_in(const std::string& year, std::optional<MonthSpan> months,
                      const std::string& issuer_nif, utils::sqlite::Params& params,
                      std::string_view table) {
  const MonthSpan span = months.value_or(MonthSpan{1, 12});
  // This order must match issued_in_terms(). Year 2024 with months 4 to 6 binds 2024-04-01,
  // 2024-06-31, 2024, 4, 6; the bounds are compared as text, so June needs no 31st day.
  if (!issuer_nif.empty()) params.emplace_back(issuer_nif);
  params.emplace_back(fmt::format("{}-{:02d}-01", year, span.first));
  params.emplace_back(fmt::format("{}-{:02d}-31", year, span.last));
  params.emplace_back(year);
  if (months) {
    params.emplace_back(months->first);
    params.emplace_back(months->last);
  }
  return issued_in_terms({.year = "?",
                          .first_day = "?",
                          .last_day = "?",
                          .first_month = months ? "?" : "",
                          .last_month = months ? "?" : "",
                          .issuer = issuer_nif.empty() ? "" : "?",
                          .table = std::string(table)});
}

std::optional<std::string> figures_period(std::optional<MonthSpan> months) {
  if (!months) return "Y";
  if (months->first == months->last && months->first >= 1 && months->first <= 12) {
    return "M" + std::to_string(months->first);
  }
  // A quarter starts at month 1, 4, 7 or 10: months 4 to 6 give "Q2" (6 / 3), while 2 to 4 fit
  // none. The upper bound turns away 13 to 15, which would pass the remainder test.
  if (months->first % 3 == 1 && months->last == months->first + 2 && months->first >= 1 &&
      months->first <= 10) {
    return "Q" + std::to_string(months->last / 3);
  }
  return std::nullopt;
}

std::optional<json> kept_period_sums(Connection& conn, const storage_schema::PeriodFigures& figures,
                                     const std::string& year, std::optional<MonthSpan> months,
                                     const std::string& store_id) {
  if (const std::optional<std::string> period = figures_period(months)) {
    const std::string kept_sql =
        "SELECT stale, odd_values, row_count, " + storage_schema::kept_sum_sql(figures, 1, false) +
        ", " + storage_schema::kept_sum_sql(figures, 2, false) + ", " +
        storage_schema::kept_sum_sql(figures, 3, false) +
        " FROM invoice_period_figures WHERE kind = ? AND store_key = ? AND year = ? AND period = ?";
    const Params key = {figures.kind, store_id, year, *period};
    json kept = conn.query_one(kept_sql, key);
    bool counted = true;
    if (!kept.is_null() && kept[0] != 0) {
      try {
        // The period's first letter tells the kind and the date is its first day: the second
        // quarter of 2024 passes 'Q' and 2024-04-01.
        storage_schema::count_period_again(
            conn, figures, (*period)[0],
            fmt::format("{}-{:02d}-01", year, months ? months->first : 1), store_id);
        // The row fetched before the recount still holds the stale values, so it is read again.
        kept = conn.query_one(kept_sql, key);
      } catch (const utils::sqlite::DatabaseError& error) {
        logger()->warn("Stale {} figures of {} {} read from the rows: {}", figures.kind, year,
                       *period, error.what());
        // Only a failed recount is absorbed, ending in none; errors of the first read above reach
        // the caller.
        counted = false;
      }
    }
    // A missing row is an answer in itself: nothing is counted in that period, so zeros are
    // returned without reading the rows.
    if (counted && kept.is_null()) return json::array({0, 0, 0, 0});
    if (counted && kept[0] == 0 && kept[1] == 0) {
      return json::array({kept[2], kept[3], kept[4], kept[5]});
    }
  }
  return std::nullopt;
}

json period_sums(Connection& conn, const storage_schema::PeriodFigures& figures,
                 const std::string& year, std::optional<MonthSpan> months,
                 const std::string& store_id) {
  if (std::optional<json> kept = kept_period_sums(conn, figures, year, months, store_id)) {
    return std::move(*kept);
  }
  Params params;
  std::string condition = issued_in(year, months, "", params, figures.table);
  const hub_sync::StoreClause store = hub_sync::store_clause(store_id);
  // The store's clause comes after the period in the SQL, so its values are appended after the
  // period's.
  condition += store.sql;
  params.insert(params.end(), store.params.begin(), store.params.end());
  return conn.query_one(figures_sql(figures, condition), params);
}

std::optional<json> day_span_sums(Connection& conn, const storage_schema::PeriodFigures& figures,
                                  const std::string& first, const std::string& last,
                                  const std::string& store_id) {
  const std::string year = first.substr(0, 4);
  const std::string span =
      " FROM invoice_period_figures WHERE kind = ? AND store_key = ? AND year = ? AND period "
      "BETWEEN ? AND ?";
  // Day periods are "D" plus month and day, so 2024-03-05 is "D03-05". The fixed width makes text
  // order equal date order, and the prefix keeps year, month and quarter rows out of the range.
  const Params key = {figures.kind, store_id, year, "D" + first.substr(5), "D" + last.substr(5)};
  for (const json& stale : conn.execute("SELECT period" + span + " AND stale != 0", key).rows) {
    const std::string day = year + "-" + stale[0].get<std::string>().substr(1);
    try {
      storage_schema::count_period_again(conn, figures, 'D', day, store_id);
    } catch (const utils::sqlite::DatabaseError& error) {
      logger()->warn("Stale {} figures of {} read from the rows: {}", figures.kind, day,
                     error.what());
      // One day that cannot be recounted gives up the whole span, since a sum including its stale
      // figures would be wrong.
      return std::nullopt;
    }
  }
  std::string sql = "SELECT COALESCE(SUM(odd_values), 0), COALESCE(SUM(row_count), 0)";
  for (const int k : {1, 2, 3}) sql += ", " + storage_schema::kept_sum_sql(figures, k, true);
  const json sums = conn.query_one(sql + span, key);
  // The odd values are totalled over the span, so a single day that has some is enough to send the
  // caller to the rows.
  if (sums[0] != 0) return std::nullopt;
  return json::array({sums[1], sums[2], sums[3], sums[4]});
}

}  // namespace qv::services::storage_rows
