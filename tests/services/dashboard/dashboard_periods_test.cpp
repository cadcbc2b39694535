/*
 * Table-driven checks of the date and percentage arithmetic behind the dashboard's comparison with
 * an earlier period. One part covers the calendar: stepping back a year, finding a period's start,
 * and cutting the previous period to a matching length. The rest covers period names, rounded
 * percentages with a missing or unusable base, and the reading of stored JSON values as dates. The
 * cases share no state, so each test stands alone.
 */
#include "services/dashboard/dashboard_periods.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/dashboard/dashboard_test_support.h"

namespace qv::services::dashboard_stats {
namespace {

using testing::ymd;

// The step back keeps month and day, and only 29 February falls to the 28th. Taking off 365 days
// would differ: from 2025-02-28 it lands on 2024-02-29, not the 28th expected here. Year 1 has no
// year before it in range, so it throws.
TEST(DashboardPeriods, YearBeforeFollowsTheGregorianLeapRule) {
  EXPECT_EQ(year_before(ymd(2024, 2, 29)), ymd(2023, 2, 28));
  EXPECT_EQ(year_before(ymd(2048, 2, 29)), ymd(2047, 2, 28));
  EXPECT_EQ(year_before(ymd(2025, 3, 1)), ymd(2024, 3, 1));
  EXPECT_EQ(year_before(ymd(2025, 2, 28)), ymd(2024, 2, 28));
  EXPECT_THROW(year_before(ymd(1, 6, 1)), std::out_of_range);
}

TEST(DashboardPeriods, PeriodStartAndPreviousRangeCutAtTheSameNumberOfDays) {
  struct Case {
    Period period;
    Date today;
    Date start;
    // Both ends are inclusive, so on the first day of a period the previous range is a single day.
    DateRange previous;
  };
  // The cut never runs past the previous period's end: 2025-06-30 is day 91 of its quarter, but
  // the quarter before has 90 days, so it stops at 31 March. Against a leap year the day count
  // shows: 2041-12-31 is day 365, which in 2040 is 30 December.
  const Case cases[] = {
      {Period::month, ymd(2025, 3, 15), ymd(2025, 3, 1), {ymd(2025, 2, 1), ymd(2025, 2, 15)}},
      // cut at the end of February
      {Period::month, ymd(2025, 3, 31), ymd(2025, 3, 1), {ymd(2025, 2, 1), ymd(2025, 2, 28)}},
      {Period::month, ymd(2025, 5, 31), ymd(2025, 5, 1), {ymd(2025, 4, 1), ymd(2025, 4, 30)}},
      {Period::month, ymd(2025, 1, 1), ymd(2025, 1, 1), {ymd(2024, 12, 1), ymd(2024, 12, 1)}},
      // counted in days, not by calendar date: the 61st day of the quarter
      {Period::quarter, ymd(2024, 5, 31), ymd(2024, 4, 1), {ymd(2024, 1, 1), ymd(2024, 3, 1)}},
      {Period::quarter, ymd(2025, 1, 10), ymd(2025, 1, 1), {ymd(2024, 10, 1), ymd(2024, 10, 10)}},
      {Period::quarter, ymd(2025, 6, 30), ymd(2025, 4, 1), {ymd(2025, 1, 1), ymd(2025, 3, 31)}},
      {Period::year, ymd(2025, 3, 1), ymd(2025, 1, 1), {ymd(2024, 1, 1), ymd(2024, 2, 29)}},
      {Period::year, ymd(2024, 12, 31), ymd(2024, 1, 1), {ymd(2023, 1, 1), ymd(2023, 12, 31)}},
      {Period::year, ymd(2025, 1, 1), ymd(2025, 1, 1), {ymd(2024, 1, 1), ymd(2024, 1, 1)}},
      {Period::year, ymd(2041, 12, 31), ymd(2041, 1, 1), {ymd(2040, 1, 1), ymd(2040, 12, 30)}},
  };
  for (const Case& c : cases) {
    const std::string label =
        std::string(period_name(c.period)) + " " + utils::format_iso_date(c.today);
    EXPECT_EQ(period_start(c.period, c.today), c.start) << label;
    const DateRange range = previous_range(c.period, c.today);
    EXPECT_EQ(utils::format_iso_date(range.first), utils::format_iso_date(c.previous.first))
        << label;
    EXPECT_EQ(utils::format_iso_date(range.last), utils::format_iso_date(c.previous.last)) << label;
  }
}

TEST(DashboardPeriods, PeriodNamesAreExact) {
  EXPECT_EQ(period_named("quarter"), Period::quarter);
  EXPECT_EQ(period_named("year"), Period::year);
  // Matching neither folds case nor trims spaces.
  for (const char* other : {"", "Month", "week", "year "}) EXPECT_FALSE(period_named(other));
}

TEST(DashboardPeriods, ChangeAndShareRoundToOneDecimalAndNeedAPositiveBase) {
  struct Case {
    double current;
    std::optional<double> earlier;
    std::optional<double> expected;
  };
  // The change is relative to the earlier figure: from 3 to 1 is -2/3, or -66.7. A zero, negative
  // or absent base gives no value, not 0.
  const Case changes[] = {
      {150, 100, 50.0},     {50, 100, -50.0},      {0, 100, -100.0},
      {1, 3, -66.7},        {100.05, 100, 0.0},    {300, 0.5, 59900.0},
      {5, 0, std::nullopt}, {5, -1, std::nullopt}, {5, std::nullopt, std::nullopt},
  };
  for (const Case& c : changes) {
    EXPECT_EQ(change(c.current, c.earlier), c.expected) << c.current;
  }

  // Here the second field is the whole. Unlike a change, a share of an unusable whole is 0.0,
  // while a negative part keeps its sign.
  const Case shares[] = {
      {1, 3, 33.3},
      {2, 3, 66.7},
      {1, 8, 12.5},
      {-1, 8, -12.5},
      // ties of the exact binary value: 0.25 down to even, 0.35 just below, 0.45 just above
      {0.25, 100, 0.2},
      {0.35, 100, 0.3},
      {0.45, 100, 0.5},
      {1, 0, 0.0},
      {1, -1, 0.0},
      {1, std::nullopt, 0.0},
  };
  for (const Case& c : shares) EXPECT_EQ(share(c.current, c.earlier), c.expected) << c.current;
}

TEST(DashboardPeriods, StoredDatesReadFromTheirFirstTenCharactersAsIsoDates) {
  struct Case {
    json value;
    std::optional<Date> expected;
  };
  // A week without a day means its Monday, so 2025-W11 is 10 March. 2025 has only 52 ISO weeks, so
  // W53 is refused.
  const Case cases[] = {
      {"2025-03-15", ymd(2025, 3, 15)},
      {"2025-03-15T10:20:00", ymd(2025, 3, 15)},
      {"2025-03-15 10:20:00", ymd(2025, 3, 15)},
      {"20250315", ymd(2025, 3, 15)},
      {20250315, ymd(2025, 3, 15)},  // a date column keeps eight digits as an integer
      {"2025-W11-6", ymd(2025, 3, 15)},
      {"2025W116", ymd(2025, 3, 15)},
      {"2025-W11", ymd(2025, 3, 10)},
      {"2025W11", ymd(2025, 3, 10)},
      {"2024-02-29", ymd(2024, 2, 29)},
      {"2040-02-29", ymd(2040, 2, 29)},
      {"2025W11T10:00", std::nullopt},  // ten characters that hold a time
      {"2025-02-29", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"15/03/2025", std::nullopt},
      {"2025-3-5", std::nullopt},
      {"2025-03", std::nullopt},
      {"+2025-03-15", std::nullopt},
      {"2025-W53", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {20250315.5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(to_date(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace qv::services::dashboard_stats
