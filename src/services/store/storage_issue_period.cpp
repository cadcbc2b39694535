#include "services/store/storage_issue_period.h"

#include <fmt/core.h>

#include "services/store/storage_schema.h"

namespace qv::services::storage_rows {

std::string issued_in(const std::string& year, std::optional<MonthSpan> months,
                      const std::string& issuer_nif, utils::sqlite::Params& params) {
  const MonthSpan span = months.value_or(MonthSpan{1, 12});
  // The range holds every plain date strftime reads into the period (days run to 31 in every
  // month), and more; the strftime terms after it decide.
  std::string sql = "id IN (SELECT id FROM invoices WHERE ";
  if (!issuer_nif.empty()) {
    sql += "issuer_nif = ? AND ";
    params.emplace_back(issuer_nif);
  }
  sql += "issue_date BETWEEN ? AND ? UNION ALL SELECT id FROM invoices WHERE " +
         std::string(storage_schema::UNUSUAL_ISSUE_DATE) + ") AND strftime('%Y', issue_date) = ?";
  params.emplace_back(fmt::format("{}-{:02d}-01", year, span.first));
  params.emplace_back(fmt::format("{}-{:02d}-31", year, span.last));
  params.emplace_back(year);
  if (months) {
    sql += " AND CAST(strftime('%m', issue_date) AS INTEGER) BETWEEN ? AND ?";
    params.emplace_back(months->first);
    params.emplace_back(months->last);
  }
  return sql;
}

}  // namespace qv::services::storage_rows
