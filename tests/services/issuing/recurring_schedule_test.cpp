/*
 * Checks three functions that work out a date in a recurring schedule. Two of them start from an
 * anchor, the wanted day within the month of the given date: the first date is the anchor itself
 * unless it is past, the next date is the anchor moved on by one period. The third moves to the
 * target month first and only then looks for the wanted day there, so it can give another date for
 * the same input. Hand-written tables cover the edge cases, then Python scripts work out the same
 * dates on their own for every day of 2024 and 2025 and the answers are compared line by line.
 */
#include "services/issuing/recurring_schedule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_env.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

using std::chrono::year_month_day;

// Neither checks nor normalises: 30 February would stay an invalid value instead of becoming a
// March date, so the tables must hold real dates.
year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// An anchor equal to today counts as not yet past. The replacement day 28 is chosen before the
// comparison: day 31 on 30 April gives the anchor 28 April, which is past, hence 28 May and not 30
// or 31 May.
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

// Unlike the first date, the anchor is moved on even when it still lies ahead: day 20 on 3
// February gives 20 March. Moving clamps to the month's end, while an anchor missing in the run's
// own month is 28, so day 31 gives 30 April from March but 28 May from April. A day of 0 means 1
// here, whereas the first date takes it as 28.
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
  // The day is replaced by 28 only where the current month lacks it; relativedelta then clamps on
  // the way to the target month. Today 2025-01-30 with day 29 has a past anchor, so both dates are
  // 2025-02-28; with day 31 the first is 2025-01-31 and the next 2025-02-28.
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
  // Stops here if Python or its dateutil module is missing, before the output is read as dates.
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream lines(result.output);
  std::string today_text, schedule, first, next;
  int64_t day = 0;
  int compared = 0;
  // Reading ends at the first line that does not fit the five fields, so the loop alone would also
  // pass on short or empty output.
  while (lines >> today_text >> day >> schedule >> first >> next) {
    const year_month_day today = *utils::parse_iso_date(today_text);
    // An assertion that ends the test at the first mismatch, since a wrong rule could otherwise
    // report tens of thousands of them.
    ASSERT_EQ(first_recurring_date(schedule, day, today), first)
        << schedule << " day " << day << " on " << today_text;
    ASSERT_EQ(
        compute_next_recurring_date({{"schedule_type", schedule}, {"day_of_month", day}}, today),
        next)
        << schedule << " day " << day << " on " << today_text;
    ++compared;
  }
  // 366 + 365 days, 31 wanted days and 3 schedules: 67983 lines, which proves that the whole range
  // was compared.
  EXPECT_EQ(compared, 731 * 31 * 3);
}

// A wanted day the target month lacks becomes 28, not the month's last day: 31 from January 2024
// gives 28 February, though 29 exists. A custom schedule adds its days, also negative ones: 25
// March + 10 is 4 April. With no days or 0, and for a name not known exactly as written
// ("Monthly"), the date moves one month and clamps, ignoring the wanted day: 31 January 2024 gives
// 29 February.
TEST(RecurringSchedule, TemplateRuleExamples) {
  const struct {
    const char* schedule;
    std::optional<int64_t> custom_days;
    int64_t day;
    year_month_day from;
    year_month_day expected;
  } cases[] = {
      {"monthly", {}, 31, ymd(2025, 1, 15), ymd(2025, 2, 28)},
      {"monthly", {}, 31, ymd(2024, 1, 15), ymd(2024, 2, 28)},
      {"monthly", {}, 29, ymd(2024, 1, 15), ymd(2024, 2, 29)},
      {"monthly", {}, 31, ymd(2025, 3, 15), ymd(2025, 4, 28)},
      {"monthly", {}, 31, ymd(2025, 4, 15), ymd(2025, 5, 31)},
      {"monthly", {}, 5, ymd(2025, 1, 31), ymd(2025, 2, 5)},
      {"monthly", {}, 1, ymd(2024, 12, 31), ymd(2025, 1, 1)},
      {"quarterly", {}, 30, ymd(2024, 11, 30), ymd(2025, 2, 28)},
      {"quarterly", {}, 30, ymd(2024, 10, 10), ymd(2025, 1, 30)},
      {"yearly", {}, 29, ymd(2024, 2, 29), ymd(2025, 2, 28)},
      {"yearly", {}, 0, ymd(2024, 6, 1), ymd(2025, 6, 28)},
      {"monthly", {}, 32, ymd(2024, 6, 1), ymd(2024, 7, 28)},
      {"monthly", {}, -3, ymd(2024, 6, 1), ymd(2024, 7, 28)},
      {"custom", 10, 1, ymd(2025, 3, 25), ymd(2025, 4, 4)},
      {"custom", 30, 1, ymd(2025, 1, 31), ymd(2025, 3, 2)},
      {"custom", -10, 1, ymd(2025, 3, 25), ymd(2025, 3, 15)},
      {"custom", {}, 1, ymd(2024, 1, 31), ymd(2024, 2, 29)},
      {"custom", 0, 1, ymd(2024, 1, 31), ymd(2024, 2, 29)},
      {"weekly", {}, 1, ymd(2025, 1, 31), ymd(2025, 2, 28)},
      {"Monthly", {}, 1, ymd(2025, 1, 31), ymd(2025, 2, 28)},
      {"", {}, 1, ymd(2025, 3, 31), ymd(2025, 4, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_next_date(c.schedule, c.custom_days, c.day, c.from), c.expected)
        << c.schedule << " day " << c.day << " from " << utils::format_iso_date(c.from);
  }
}

// Months are counted from zero in one running index, so a year's end needs no special case:
// December 2024 plus one is 2025 * 12 + 0, January 2025. The name "other" stands for any unknown
// schedule and expects the start day clamped to the next month.
TEST(RecurringSchedule, TemplateRuleAgreesWithCalendarOverTwoYears) {
  // Every start day of 2024 and 2025, every day of the month from 0 to 32.
  const char* script = R"(
import calendar, datetime
MONTHS = {"monthly": 1, "quarterly": 3, "yearly": 12}
start = datetime.date(2024, 1, 1)
while start.year < 2026:
    for schedule, months in MONTHS.items():
        index = start.year * 12 + start.month - 1 + months
        year, month = divmod(index, 12)
        length = calendar.monthrange(year, month + 1)[1]
        for day in range(0, 33):
            pinned = day if 1 <= day <= length else 28
            print(start, day, schedule, datetime.date(year, month + 1, pinned))
    index = start.year * 12 + start.month
    year, month = divmod(index, 12)
    clamped = min(start.day, calendar.monthrange(year, month + 1)[1])
    print(start, 1, "other", datetime.date(year, month + 1, clamped))
    start += datetime.timedelta(days=1)
)";
  qv::testing::TempDir dir;
  qv::testing::write_file(dir.path() / "rule.py", script);
  const auto result =
      qv::testing::run_command("/usr/bin/python3 " + (dir.path() / "rule.py").string());
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream lines(result.output);
  std::string from_text, schedule, expected;
  int64_t day = 0;
  int compared = 0;
  while (lines >> from_text >> day >> schedule >> expected) {
    const year_month_day from = *utils::parse_iso_date(from_text);
    // No custom days are passed, as the script prints no custom schedule; those are covered by the
    // table above.
    ASSERT_EQ(utils::format_iso_date(calculate_next_date(schedule, std::nullopt, day, from)),
              expected)
        << schedule << " day " << day << " from " << from_text;
    ++compared;
  }
  // Per start day, 3 schedules with the 33 wanted days 0 to 32, plus the one "other" line: 100
  // lines, 73100 in all.
  EXPECT_EQ(compared, 731 * (3 * 33 + 1));
}

}  // namespace
}  // namespace qv::services
