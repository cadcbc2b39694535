// The invoices issued in a year, or in some months of it, as a condition that the issue-date
// indexes serve: the answer is the one strftime gives on issue_date, for every stored value.
#pragma once

#include <optional>
#include <string>

#include "utils/sqlite_db.h"

namespace qv::services::storage_rows {

struct MonthSpan {
  int first;
  int last;
};

// strftime('%Y', issue_date) equal to `year` (compared as text, as the year is written) and,
// with `months`, its month within them. Plain 'YYYY-MM-DD' dates are found by their range,
// of one issuer when `issuer_nif` is given; every other value (a time part, a number, NULL)
// through its own small index. Appends the condition's values to `params`.
std::string issued_in(const std::string& year, std::optional<MonthSpan> months,
                      const std::string& issuer_nif, utils::sqlite::Params& params);

}  // namespace qv::services::storage_rows
