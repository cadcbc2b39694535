// The invoices issued in a year, or in some months of it, as a condition that the issue-date
// indexes serve: the answer is the one strftime gives on issue_date, for every stored value;
// and the sums of such a period, read from the kept period figures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_schema {
struct PeriodFigures;
}

namespace qv::services::storage_rows {

struct MonthSpan {
  int first;
  int last;
};

// strftime('%Y', issue_date) equal to `year` (compared as text, as the year is written) and,
// with `months`, its month within them. Plain 'YYYY-MM-DD' dates are found by their range,
// of one issuer when `issuer_nif` is given; every other value (a time part, a number, NULL)
// through its own small index. Appends the condition's values to `params`. `table` is the
// program's own name of a table with an issue_date (invoices, spendings).
std::string issued_in(const std::string& year, std::optional<MonthSpan> months,
                      const std::string& issuer_nif, utils::sqlite::Params& params,
                      std::string_view table = "invoices");

// The same condition with an SQL expression for each of its values: the year's text, the
// range's first and last day ('Y-MM-01', 'Y-MM-31'), the months (both empty for the whole
// year), the issuer (empty for every issuer) and the table.
struct PeriodTerms {
  std::string year;
  std::string first_day;
  std::string last_day;
  std::string first_month;
  std::string last_month;
  std::string issuer;
  std::string table = "invoices";
};
std::string issued_in_terms(const PeriodTerms& terms);

// The name under which the kept period figures hold `months` of a year: "Y" for the whole
// year, "M1".."M12" for one month, "Q1".."Q4" for a quarter; none for any other span.
std::optional<std::string> figures_period(std::optional<MonthSpan> months);

// [count, sum 1, sum 2, sum 3] of `figures` over the months of the year (`year` as strftime
// writes it; the whole year without `months`) and the store (every store when empty): from the
// kept figures, amounts as their cents add up (a stale period counted again first, which writes
// within the caller's transaction), or, as summing the rows in id order gives them, from the
// rows where those cannot answer (a span they do not keep, values their state cannot follow, a
// period that could not be counted again). Database errors go to the caller.
json period_sums(utils::sqlite::Connection& conn, const storage_schema::PeriodFigures& figures,
                 const std::string& year, std::optional<MonthSpan> months,
                 const std::string& store_id);
// The same from the kept figures alone; none where they cannot answer.
std::optional<json> kept_period_sums(utils::sqlite::Connection& conn,
                                     const storage_schema::PeriodFigures& figures,
                                     const std::string& year, std::optional<MonthSpan> months,
                                     const std::string& store_id);

// [count, sum 1, sum 2, sum 3] of `figures` over the rows whose date(issue_date) falls in
// `first`..`last` (ISO dates of one year, `first` not after `last`) and the store (every store
// when empty), from the kept day figures, a stale day counted again first (which writes within
// the caller's transaction). None where the figures cannot answer
// (values their state cannot follow, a day that could not be counted again): read the rows.
// Database errors go to the caller.
std::optional<json> day_span_sums(utils::sqlite::Connection& conn,
                                  const storage_schema::PeriodFigures& figures,
                                  const std::string& first, const std::string& last,
                                  const std::string& store_id);

}  // namespace qv::services::storage_rows
