#include "services/store/storage_issue_period.h"

#include <fmt/core.h>

#include "services/store/storage_schema.h"

namespace qv::services::storage_rows {

std::string issued_in_terms(const PeriodTerms& terms) {
  // The range holds every plain date strftime reads into the period (days run to 31 in every
  // month), and more; the strftime terms after it decide.
  std::string sql = "id IN (SELECT id FROM invoices WHERE ";
  if (!terms.issuer.empty()) sql += "issuer_nif = " + terms.issuer + " AND ";
  sql += "issue_date BETWEEN " + terms.first_day + " AND " + terms.last_day +
         " UNION ALL SELECT id FROM invoices WHERE " +
         std::string(storage_schema::UNUSUAL_ISSUE_DATE) +
         ") AND strftime('%Y', issue_date) = " + terms.year;
  if (!terms.first_month.empty()) {
    sql += " AND CAST(strftime('%m', issue_date) AS INTEGER) BETWEEN " + terms.first_month +
           " AND " + terms.last_month;
  }
  return sql;
}

std::string issued_in(const std::string& year, std::optional<MonthSpan> months,
                      const std::string& issuer_nif, utils::sqlite::Params& params) {
  const MonthSpan span = months.value_or(MonthSpan{1, 12});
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
                          .issuer = issuer_nif.empty() ? "" : "?"});
}

std::optional<std::string> figures_period(std::optional<MonthSpan> months) {
  if (!months) return "Y";
  if (months->first == months->last && months->first >= 1 && months->first <= 12) {
    return "M" + std::to_string(months->first);
  }
  if (months->first % 3 == 1 && months->last == months->first + 2 && months->first >= 1 &&
      months->first <= 10) {
    return "Q" + std::to_string(months->last / 3);
  }
  return std::nullopt;
}

}  // namespace qv::services::storage_rows
