/*
 * Answers the profit and loss report from sums kept per period, and tells when a period also has
 * rows which those sums miss. kept_profit_and_loss reads four sets of figures through
 * kept_period_sums and gives up on all of them if one fails, so a result never mixes kept and
 * missing parts. rows_of_no_plain_day looks at the tables themselves, through the two indexes of
 * irregular dates. Neither function calls the other: a caller needs both answers to know that the
 * sums cover the whole period.
 */
#include "services/store/profit_and_loss_figures.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <array>

#include "services/store/storage_issue_period.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"

namespace qv::services::storage_rows {

using utils::sqlite::Connection;

namespace {

// The rows of each table the kept sums leave out, as its index states them.
std::string irregular_invoice_date() { return "NOT (" + storage_schema::REGULAR_ISSUE_DAY + ")"; }
std::string irregular_spending_date() { return "NOT (" + storage_schema::REGULAR_ISSUE_DATE + ")"; }

}  // namespace

std::optional<ProfitAndLossCents> kept_profit_and_loss(Connection& conn, int year, int month) {
  // Each step's rounding keeps the cents added up while the running sums stay below 2^43 (the
  // cent then lies far above their last bit): at most this many rows of amounts under ten
  // million.
  constexpr int64_t MOST_ROWS = 800000;
  // The year is matched as four-digit text: 987 becomes "0987".
  const std::string the_year = fmt::format("{:04d}", year);
  // No span stands for the whole year; month 3 becomes the span 3 to 3.
  const std::optional<MonthSpan> months =
      month == 0 ? std::nullopt : std::optional<MonthSpan>(MonthSpan{month, month});
  const std::array<const storage_schema::PeriodFigures*, 4> kinds = {
      &storage_schema::PL_INCOME_FIGURES, &storage_schema::PL_INCOME_TOTAL_FIGURES,
      &storage_schema::PL_SPENT_FIGURES, &storage_schema::PL_DEDUCTIBLE_FIGURES};
  std::array<json, 4> sums;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::optional<json> kept = kept_period_sums(conn, *kinds[k], the_year, months, "");
    // Position 0 holds the row count. 800000 rows under ten million stay below 8,000,000,000,000,
    // and 2^43 is about 8,796,000,000,000.
    if (!kept || (*kept)[0].get<int64_t>() > MOST_ROWS) return std::nullopt;
    sums[k] = std::move(*kept);
  }
  // `k` follows the order of `kinds` and `i` the order of columns within that set, so reordering
  // either shifts the fields below.
  auto cents = [&](std::size_t k, std::size_t i) { return sums[k][i].get<int64_t>(); };
  return ProfitAndLossCents{.income_count = cents(0, 0),
                            .income_base = cents(0, 1),
                            .output_vat = cents(0, 2),
                            .output_recargo = cents(0, 3),
                            .income_total = cents(1, 1),
                            .spending_count = cents(2, 0),
                            .spending_base = cents(2, 1),
                            .input_vat = cents(2, 2),
                            .spending_total = cents(2, 3),
                            .deductible_vat = cents(3, 1),
                            .self_assessed_vat = cents(3, 2),
                            .self_assessed_deductible = cents(3, 3)};
}

// INDEXED BY makes the statement fail if SQLite cannot use that index, so the conditions must keep
// matching the indexes' own. A spending's whole text is compared: "2024-03-31 10:00" sorts after a
// `last` of "2024-03-31" and is not found, while an invoice so dated is cut to ten characters
// first.
bool rows_of_no_plain_day(Connection& conn, const std::string& first, const std::string& last) {
  return conn.query_value(
                 "SELECT EXISTS (SELECT 1 FROM invoices INDEXED BY "
                 "idx_invoices_irregular_issue_date WHERE " +
                     irregular_invoice_date() +
                     " AND substr(issue_date, 1, 10) >= ? AND substr(issue_date, 1, 10) <= ? "
                     "AND " +
                     std::string(REPORTABLE_SQL) +
                     ") OR EXISTS (SELECT 1 FROM spendings INDEXED BY "
                     "idx_spendings_irregular_issue_date WHERE " +
                     irregular_spending_date() + " AND issue_date >= ? AND issue_date <= ?)",
                 {first, last, first, last})
             .get<int64_t>() != 0;
}

}  // namespace qv::services::storage_rows
