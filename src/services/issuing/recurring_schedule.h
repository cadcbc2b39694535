// The schedules of recurring templates: a template falls due on a day of the month every month,
// quarter or year (or every given number of days). Pure functions: every "today" is given by the
// caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// The next date of a recurring template of the template services, counted from `from`:
// "monthly", "quarterly" and "yearly" (compared exactly) give day `day_of_month` of the month 1, 3
// or 12 months later, its 28th when that month has no such day; "custom" with non-zero
// `custom_days` adds that many days; anything else gives the same day a month later, clamped to
// the month's end. Throws std::out_of_range past the year 9999.
std::chrono::year_month_day calculate_next_date(std::string_view schedule_type,
                                                std::optional<int64_t> custom_days,
                                                int64_t day_of_month,
                                                std::chrono::year_month_day from);

}  // namespace qv::services
