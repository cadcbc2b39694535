/*
 * Works out which days count as business days for euro collections. Easter gives the movable
 * holidays, the yearly set and the weekend decide is_business_day, and next_business_day steps
 * forward until that test passes.
 */
#include "services/sepa/sepa_service.h"

namespace qv::services {

using std::chrono::days;
using std::chrono::sys_days;

// Gregorian Easter in integer arithmetic. For 2024, a = 10, h = 4, m = 5 and n = 0, so the sum is
// 123, which gives month 3 and day 31.
std::chrono::year_month_day easter(std::chrono::year year) {
  const int y = static_cast<int>(year);
  const int a = y % 19;
  const int b = y / 100;
  const int c = y % 100;
  const int d = b / 4;
  const int e = b % 4;
  const int g = (b - (b + 8) / 25 + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4;
  const int k = c % 4;
  const int m = (32 + 2 * e + 2 * i - h - k) % 7;
  const int n = (a + 11 * h + 22 * m) / 451;
  const int month = (h + m - 7 * n + 114) / 31;
  const int day = (h + m - 7 * n + 114) % 31 + 1;
  return {year, std::chrono::month(static_cast<unsigned>(month)),
          std::chrono::day(static_cast<unsigned>(day))};
}

std::set<sys_days> target2_holidays(std::chrono::year year) {
  using std::chrono::December;
  using std::chrono::January;
  using std::chrono::May;
  const sys_days sunday{easter(year)};
  return {sys_days{year / January / 1},
          sunday - days(2),
          sunday + days(1),
          sys_days{year / May / 1},
          sys_days{year / December / 25},
          sys_days{year / December / 26}};
}

bool is_business_day(sys_days day) {
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 ... Sunday 7
  if (weekday >= 6) return false;
  return target2_holidays(std::chrono::year_month_day(day).year()).count(day) == 0;
}

// Strictly after `day`: from Thursday 28 March 2024 it passes Good Friday, the weekend and Easter
// Monday and gives 2 April.
sys_days next_business_day(sys_days day) {
  sys_days next = day + days(1);
  while (!is_business_day(next)) next += days(1);
  return next;
}

}  // namespace qv::services
