// The schedule of the recurring invoices: a template falls due on a day of the month every
// month, quarter or year. Pure functions: every "today" is given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services {

// The months of one period: 3 for "quarterly", 12 for "yearly", 1 for anything else.
int schedule_months(std::string_view schedule_type);

// The same day `months` months later; the last day of that month when it is shorter (31
// January plus one month is 28 or 29 February). Throws std::out_of_range past the year 9999.
std::chrono::year_month_day add_months(std::chrono::year_month_day date, int months);

// Day `day_of_month` of today's month; day 28 of it when the month has no such day or the day
// lies outside 1 to 31.
std::chrono::year_month_day day_anchor(int64_t day_of_month, std::chrono::year_month_day today);

// The first generation date of a template, "YYYY-MM-DD": the anchor of its day, one period
// later when the anchor is already past. `schedule_type` is compared as given.
std::string first_recurring_date(std::string_view schedule_type, int64_t day_of_month,
                                 std::chrono::year_month_day today);

// The next generation date of a template row after an issue today: one period after the
// anchor of its day in the current month. Reads `schedule_type` (trimmed, lower case;
// "monthly" when blank) and `day_of_month` (1 when blank or 0).
std::string compute_next_recurring_date(const json& row, std::chrono::year_month_day today);

}  // namespace qv::services
