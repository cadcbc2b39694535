/*
 * Works out the date ranges the dashboard compares and the percentages it shows for them.
 * previous_range() builds on period_start() to find an equally long stretch of the period before,
 * and change() and share() turn two amounts into a percentage with one decimal. All functions
 * depend on their arguments alone, the current day included.
 */
#include "services/dashboard/dashboard_periods.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services::dashboard_stats {

using namespace std::chrono;

namespace {

constexpr int MIN_YEAR = 1;
constexpr int MAX_YEAR = 9999;

void check_year(long long value) {
  if (value < MIN_YEAR || value > MAX_YEAR) throw std::out_of_range("year is out of range");
}

int period_months(Period period) {
  switch (period) {
    case Period::quarter:
      return 3;
    case Period::year:
      return 12;
    case Period::month:
      break;
  }
  return 1;
}

}  // namespace

std::optional<Period> period_named(std::string_view name) {
  for (std::size_t i = 0; i < PERIODS.size(); ++i) {
    // The position in PERIODS is the enumerator's value, so both must keep the same order;
    // period_name() relies on it too.
    if (PERIODS[i] == name) return static_cast<Period>(i);
  }
  return std::nullopt;
}

std::string_view period_name(Period period) { return PERIODS[static_cast<std::size_t>(period)]; }

Date year_before(Date date) {
  check_year(static_cast<int>(date.year()) - 1);
  const Date same{date.year() - years{1}, date.month(), date.day()};
  // For a valid date only 29 February can fail here: 2024-02-29 becomes 2023-02-28.
  if (same.ok()) return same;
  return Date{same.year(), same.month(), day{28}};
}

Date period_start(Period period, Date today) {
  switch (period) {
    case Period::year:
      return Date{today.year(), January, day{1}};
    case Period::quarter: {
      // Integer division finds the quarter: August gives 3 * (7 / 3) + 1 = 7, so July.
      const unsigned first = 3 * ((static_cast<unsigned>(today.month()) - 1) / 3) + 1;
      return Date{today.year(), month{first}, day{1}};
    }
    case Period::month:
      break;
  }
  return Date{today.year(), today.month(), day{1}};
}

DateRange previous_range(Period period, Date today) {
  const Date start = period_start(period, today);
  const Date before = utils::shift_month(start, -period_months(period));
  const sys_days last = sys_days{start} - days{1};
  const days elapsed = sys_days{today} - sys_days{start};
  // Capped at the day before the current period, as the earlier one may be shorter: for
  // 2023-03-31, 30 days after 1 February would be 3 March, so the range ends on 28 February.
  return {before, Date{std::min(sys_days{before} + elapsed, last)}};
}

std::optional<double> change(double current, std::optional<double> earlier) {
  // Growth from zero or a negative amount has no meaningful percentage. Written as a negated test,
  // it also catches NaN.
  if (!earlier || !(*earlier > 0)) return std::nullopt;
  return utils::round_to((current - *earlier) / *earlier * 100.0, 1);
}

double share(double part, std::optional<double> whole) {
  // Unlike change(), this gives 0 and not none when there is no positive whole.
  if (!whole || !(*whole > 0)) return 0.0;
  return utils::round_to(part / *whole * 100.0, 1);
}

std::optional<Date> to_date(const json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  return utils::parse_iso_date_forms(std::string_view(text).substr(0, 10));
}

}  // namespace qv::services::dashboard_stats
