/*
 * Turns a schedule name and a wanted day of the month into calendar dates. Two building blocks
 * treat short months differently: add_months clamps a day to the month's end, while day_anchor
 * replaces a day the month lacks by 28. The date functions apply them in different orders, so
 * their results can differ around February.
 */
#include "services/issuing/recurring_schedule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {

using namespace std::chrono;

namespace {

constexpr int64_t FALLBACK_DAY = 28;

}  // namespace

int schedule_months(std::string_view schedule_type) {
  if (schedule_type == "quarterly") return 3;
  if (schedule_type == "yearly") return 12;
  return 1;
}

year_month_day add_months(year_month_day date, int months) {
  // Only the year and month of the shifted date count; 31 March plus one month takes the smaller
  // of 31 and 30.
  const year_month_day first = utils::shift_month(date, months);
  const year_month_day last = utils::month_end(first);
  return year_month_day{first.year(), first.month(), std::min(date.day(), last.day())};
}

year_month_day day_anchor(int64_t day_of_month, year_month_day today) {
  const bool in_month =
      day_of_month >= 1 && day_of_month <= 31 &&
      static_cast<unsigned>(day_of_month) <= static_cast<unsigned>(utils::month_end(today).day());
  const auto day_number = static_cast<unsigned>(in_month ? day_of_month : FALLBACK_DAY);
  return year_month_day{today.year(), today.month(), day{day_number}};
}

std::string first_recurring_date(std::string_view schedule_type, int64_t day_of_month,
                                 year_month_day today) {
  year_month_day anchor = day_anchor(day_of_month, today);
  // An anchor equal to today stays. Monthly on day 10, seen on 15 May, gives 10 June.
  if (sys_days{anchor} < sys_days{today}) {
    anchor = add_months(anchor, schedule_months(schedule_type));
  }
  return utils::format_iso_date(anchor);
}

std::string compute_next_recurring_date(const json& row, year_month_day today) {
  const json schedule_value = row.value("schedule_type", json());
  std::string schedule = utils::truthy(schedule_value)
                             ? utils::ascii_lower(utils::strip(utils::to_str(schedule_value)))
                             : "";
  if (schedule.empty()) schedule = "monthly";
  const json day_value = row.value("day_of_month", json());
  int64_t day_of_month = utils::truthy(day_value) ? utils::to_int(day_value).value_or(1) : 1;
  if (day_of_month == 0) day_of_month = 1;
  // Anchoring comes before the shift: day 31 on 10 February 2025 gives 28 March, where
  // calculate_next_date shifts first and gives 31 March.
  return utils::format_iso_date(
      add_months(day_anchor(day_of_month, today), schedule_months(schedule)));
}

year_month_day calculate_next_date(std::string_view schedule_type,
                                   std::optional<int64_t> custom_days, int64_t day_of_month,
                                   year_month_day from) {
  if (schedule_type == "monthly" || schedule_type == "quarterly" || schedule_type == "yearly") {
    return day_anchor(day_of_month, utils::shift_month(from, schedule_months(schedule_type)));
  }
  if (schedule_type == "custom" && custom_days.value_or(0) != 0) {
    const year_month_day next{sys_days{from} + days{*custom_days}};
    // A negative day count steps backwards, so the lower bound can be crossed too.
    if (!next.ok() || next.year() < year{1} || next.year() > year{9999}) {
      throw std::out_of_range("date out of range");
    }
    return next;
  }
  // A "custom" schedule without days also ends here.
  return add_months(from, 1);
}

}  // namespace qv::services
