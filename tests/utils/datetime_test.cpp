/*
 * Checks the parsing and printing of ISO 8601 dates and times, and steps by whole months. Parsing
 * answers with an empty optional for text it refuses, whereas a month step that leaves the
 * supported years throws. A DateTime lists year to second, then microseconds, then the offset from
 * UTC in seconds; without an offset in the text that last field stays empty, which is not the same
 * as zero.
 */
#include "utils/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace qv::utils {
namespace {

TEST(ParseIsoDatetime, AcceptsTheRecordForms) {
  // Fractions are scaled to microseconds: ".5" gives 500000, and a seventh digit is dropped. Week
  // dates count from the Monday of week 1, which for 2025 is 2024-12-30; two weeks and two days
  // later, 2025-W03-3 is January 15. Week 53 exists in 2020 but not in 2021, hence the refusal.
  const struct {
    const char* text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"2025-07-15", DateTime{2025, 7, 15}},
      {"2025-07-15T12:30", DateTime{2025, 7, 15, 12, 30}},
      {"2025-07-15 12:30:05", DateTime{2025, 7, 15, 12, 30, 5}},
      {"2025-07-15T12:30:05.5", DateTime{2025, 7, 15, 12, 30, 5, 500000}},
      {"2025-07-15T12:30:05.123456+02:00", DateTime{2025, 7, 15, 12, 30, 5, 123456, 7200}},
      {"2025-01-15T12:30:05+0100", DateTime{2025, 1, 15, 12, 30, 5, 0, 3600}},
      {"2025-01-15T12:30:05Z", DateTime{2025, 1, 15, 12, 30, 5, 0, 0}},
      {"2025-01-15T12:30:05-05:00", DateTime{2025, 1, 15, 12, 30, 5, 0, -18000}},
      {"2025-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-01-15T24:00", std::nullopt},
      {"2025-01-15T12", DateTime{2025, 1, 15, 12}},
      {"20250115", DateTime{2025, 1, 15}},
      {"20250115T1230", DateTime{2025, 1, 15, 12, 30}},
      {"2025-01-15T12:30:05.1234567", DateTime{2025, 1, 15, 12, 30, 5, 123456}},
      {"2025-01-15T12:30:05,5", DateTime{2025, 1, 15, 12, 30, 5, 500000}},
      {"2025-01-15T12:30+01", DateTime{2025, 1, 15, 12, 30, 0, 0, 3600}},
      {"2025-W03-3", DateTime{2025, 1, 15}},
      {"2025W033", DateTime{2025, 1, 15}},
      {"2025-W01", DateTime{2024, 12, 30}},
      {"2020-W53-7", DateTime{2021, 1, 3}},
      {"2021-W53", std::nullopt},
      {"2025-W00", std::nullopt},
      {"2025-01-15T12:3", std::nullopt},
      {"2025-01-15X12:00", std::nullopt},
      {"2025-01-15T12:00:00.", std::nullopt},
      {"2025-01-15T12:00:00+25:00", std::nullopt},
      {"15/01/2025", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso_datetime(c.text), c.expected) << c.text;
  }
}

// A fraction prints with six digits, so 250 microseconds become ".000250". An absent offset prints
// nothing, while zero prints "+00:00". -16200 seconds is four and a half hours behind, "-04:30".
TEST(Isoformat, DropsAZeroFractionAndPrintsTheOffset) {
  EXPECT_EQ(isoformat({2024, 1, 1, 19, 20, 30, 0, 3600}), "2024-01-01T19:20:30+01:00");
  EXPECT_EQ(isoformat({2024, 1, 1, 19, 20, 30, 250, std::nullopt}), "2024-01-01T19:20:30.000250");
  EXPECT_EQ(isoformat({2024, 7, 1, 0, 0, 0, 0, 0}), "2024-07-01T00:00:00+00:00");
  EXPECT_EQ(isoformat({2024, 7, 1, 0, 0, 0, 0, -16200}), "2024-07-01T00:00:00-04:30");
}

TEST(IsoDate, RoundTrips) {
  auto date = parse_iso_date("2026-02-28");
  ASSERT_TRUE(date);
  EXPECT_EQ(format_iso_date(*date), "2026-02-28");
  // Month and day need both digits.
  EXPECT_FALSE(parse_iso_date("2026-2-28"));
}

// Builds the date without checking it; an impossible day would pass through unnoticed.
std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m},
                                     std::chrono::day{d}};
}

// The day of the input has no influence, so March 31 minus 13 months is February 1 of the year
// before, with no clamping of the 31.
TEST(MonthSteps, ShiftMonthGivesTheFirstDayAcrossYearBoundaries) {
  struct Case {
    std::chrono::year_month_day day;
    int months;
    std::chrono::year_month_day expected;
  };
  const Case cases[] = {
      {ymd(2025, 1, 15), -1, ymd(2024, 12, 1)},   {ymd(2025, 3, 31), -13, ymd(2024, 2, 1)},
      {ymd(2025, 11, 2), 3, ymd(2026, 2, 1)},     {ymd(2025, 5, 17), 0, ymd(2025, 5, 1)},
      {ymd(2025, 12, 31), -24, ymd(2023, 12, 1)}, {ymd(2037, 12, 31), 1, ymd(2038, 1, 1)},
      {ymd(2040, 2, 29), -23, ymd(2038, 3, 1)},   {ymd(1, 3, 1), -2, ymd(1, 1, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shift_month(c.day, c.months), c.expected)
        << static_cast<int>(c.day.year()) << " by " << c.months;
  }
  // The supported years run from 1 to 9999; one month past either end throws.
  EXPECT_THROW(shift_month(ymd(1, 1, 5), -1), std::out_of_range);
  EXPECT_THROW(shift_month(ymd(9999, 12, 5), 1), std::out_of_range);
}

TEST(MonthSteps, MonthEndFollowsTheGregorianLeapRule) {
  EXPECT_EQ(month_end(ymd(2024, 2, 3)), ymd(2024, 2, 29));
  EXPECT_EQ(month_end(ymd(2025, 2, 28)), ymd(2025, 2, 28));
  // 2100 is divisible by 100 but not by 400, so February has 28 days; 2000 is divisible by 400 and
  // has 29.
  EXPECT_EQ(month_end(ymd(2100, 2, 1)), ymd(2100, 2, 28));
  EXPECT_EQ(month_end(ymd(2000, 2, 1)), ymd(2000, 2, 29));
  EXPECT_EQ(month_end(ymd(2025, 12, 1)), ymd(2025, 12, 31));
}

}  // namespace
}  // namespace qv::utils
