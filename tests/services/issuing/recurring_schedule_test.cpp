#include "services/issuing/recurring_schedule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>

#include "support/test_env.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

using std::chrono::year_month_day;

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

TEST(RecurringSchedule, FirstDateKeepsTheAnchorUntilItIsPast) {
  struct Case {
    const char* schedule;
    int64_t day;
    year_month_day today;
    const char* expected;
  };
  const Case cases[] = {
      // the anchor of this month: today, later this month, or one period on when past
      {"monthly", 15, ymd(2025, 5, 15), "2025-05-15"},
      {"monthly", 20, ymd(2025, 5, 15), "2025-05-20"},
      {"monthly", 10, ymd(2025, 5, 15), "2025-06-10"},
      {"quarterly", 10, ymd(2025, 5, 15), "2025-08-10"},
      {"yearly", 10, ymd(2025, 5, 15), "2026-05-10"},
      {"weekly", 10, ymd(2025, 5, 15), "2025-06-10"},
      // day 28 when the month has no such day, even where its last day is 29 or 30
      {"monthly", 31, ymd(2025, 4, 10), "2025-04-28"},
      {"monthly", 31, ymd(2025, 4, 30), "2025-05-28"},
      {"monthly", 30, ymd(2024, 2, 1), "2024-02-28"},
      {"monthly", 0, ymd(2025, 7, 1), "2025-07-28"},
      {"monthly", 32, ymd(2025, 7, 29), "2025-08-28"},
      {"quarterly", -3, ymd(2025, 11, 30), "2026-02-28"},
      // past the end of the 32-bit clock
      {"yearly", 30, ymd(2041, 2, 10), "2041-02-28"},
      {"yearly", 10, ymd(2041, 2, 28), "2042-02-10"},
      {"monthly", 31, ymd(2099, 12, 31), "2099-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_recurring_date(c.schedule, c.day, c.today), c.expected)
        << c.schedule << " day " << c.day << " on " << utils::format_iso_date(c.today);
  }
}

TEST(RecurringSchedule, NextDateCountsFromTheAnchorOfTheRunsMonth) {
  struct Case {
    json row;
    year_month_day today;
    const char* expected;
  };
  const Case cases[] = {
      // month ends clamp: 31 January + 1 month is the end of February
      {{{"schedule_type", "monthly"}, {"day_of_month", 31}}, ymd(2025, 1, 31), "2025-02-28"},
      {{{"schedule_type", "monthly"}, {"day_of_month", 31}}, ymd(2024, 1, 31), "2024-02-29"},
      {{{"schedule_type", "monthly"}, {"day_of_month", 31}}, ymd(2025, 2, 28), "2025-03-28"},
      {{{"schedule_type", "monthly"}, {"day_of_month", 31}}, ymd(2025, 3, 28), "2025-04-30"},
      {{{"schedule_type", "monthly"}, {"day_of_month", 31}}, ymd(2025, 4, 30), "2025-05-28"},
      {{{"schedule_type", "quarterly"}, {"day_of_month", 31}}, ymd(2025, 1, 31), "2025-04-30"},
      {{{"schedule_type", "yearly"}, {"day_of_month", 29}}, ymd(2024, 2, 29), "2025-02-28"},
      // a late run: the missed period is not issued afterwards
      {{{"schedule_type", "monthly"}, {"day_of_month", 20}}, ymd(2025, 2, 3), "2025-03-20"},
      // the schedule trimmed and in lower case, blank ones and a blank or zero day defaulted
      {{{"schedule_type", " Quarterly "}, {"day_of_month", "5"}}, ymd(2025, 11, 2), "2026-02-05"},
      {{{"schedule_type", ""}, {"day_of_month", 0}}, ymd(2025, 6, 9), "2025-07-01"},
      {{{"schedule_type", nullptr}, {"day_of_month", nullptr}}, ymd(2025, 12, 9), "2026-01-01"},
      {json::object(), ymd(2025, 12, 9), "2026-01-01"},
      // years after 2037
      {{{"schedule_type", "yearly"}, {"day_of_month", 29}}, ymd(2048, 2, 29), "2049-02-28"},
      {{{"schedule_type", "monthly"}, {"day_of_month", 15}}, ymd(2037, 12, 15), "2038-01-15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_next_recurring_date(c.row, c.today), c.expected)
        << c.row.dump() << " on " << utils::format_iso_date(c.today);
  }
}

// Every day of 2024 and 2025, every day of the month and every schedule, against dateutil's
// month arithmetic.
TEST(RecurringSchedule, AgreesWithRelativedeltaOverTwoYears) {
  const char* script = R"(
import datetime
from dateutil.relativedelta import relativedelta
MONTHS = {"monthly": 1, "quarterly": 3, "yearly": 12}
today = datetime.date(2024, 1, 1)
while today.year < 2026:
    for day in range(1, 32):
        try:
            anchor = today.replace(day=day)
        except ValueError:
            anchor = today.replace(day=28)
        for schedule, months in MONTHS.items():
            step = relativedelta(months=months)
            first = anchor if anchor >= today else anchor + step
            print(today, day, schedule, first, anchor + step)
    today += datetime.timedelta(days=1)
)";
  qv::testing::TempDir dir;
  qv::testing::write_file(dir.path() / "schedule.py", script);
  const auto result =
      qv::testing::run_command("/usr/bin/python3 " + (dir.path() / "schedule.py").string());
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream lines(result.output);
  std::string today_text, schedule, first, next;
  int64_t day = 0;
  int compared = 0;
  while (lines >> today_text >> day >> schedule >> first >> next) {
    const year_month_day today = *utils::parse_iso_date(today_text);
    ASSERT_EQ(first_recurring_date(schedule, day, today), first)
        << schedule << " day " << day << " on " << today_text;
    ASSERT_EQ(
        compute_next_recurring_date({{"schedule_type", schedule}, {"day_of_month", day}}, today),
        next)
        << schedule << " day " << day << " on " << today_text;
    ++compared;
  }
  EXPECT_EQ(compared, 731 * 31 * 3);
}

}  // namespace
}  // namespace qv::services
