// The calendar and percentage arithmetic of the dashboard: the same day a year earlier, the
// start of the current period, the comparison range of the period before, percent change and
// share, and the reading of stored dates. Pure functions: every "today" is given by the caller.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services::dashboard_stats {

using Date = std::chrono::year_month_day;

// A calendar range, both ends included.
struct DateRange {
  Date first;
  Date last;
  bool operator==(const DateRange&) const = default;
};

// The periods the dashboard compares; PERIODS holds their names in this order.
enum class Period { month, quarter, year };
inline constexpr std::array<std::string_view, 3> PERIODS = {"month", "quarter", "year"};

// The period of that exact name, or none.
std::optional<Period> period_named(std::string_view name);
std::string_view period_name(Period period);

// The same day one year earlier; 29 February gives 28 February. Throws std::out_of_range
// before the year 1.
Date year_before(Date date);

// The first day of the month, calendar quarter or year that holds `today`.
Date period_start(Period period, Date today);

// The period before the one holding `today`, cut at as many days as have passed in the current
// one and never past its own last day.
DateRange previous_range(Period period, Date today);

// The percent change from `earlier` to `current`, one decimal; none without a positive base.
std::optional<double> change(double current, std::optional<double> earlier);

// `part` as a percentage of `whole`, one decimal; 0.0 without a positive whole.
double share(double part, std::optional<double> whole);

// A stored value (text, number or null) read from the first ten characters of its text as an
// ISO 8601 date; none when it is empty or unreadable.
std::optional<Date> to_date(const json& value);

}  // namespace qv::services::dashboard_stats
