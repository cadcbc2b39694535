/*
 * Checks the conversions between instants and Madrid or machine-local wall clocks against tables
 * of fixed cases and two outside readings of the zone data, the `zdump` command and Python's
 * `zoneinfo`. Small builders make the values compared: a `DateTime` with or without an offset, an
 * instant in UTC, and a bare local time used for ordering. The zdump reader turns command output
 * into pairs of lines around each clock change, and the tests rely on that order and on the line
 * count they assert first. Tests of the current time set a fake clock, and those of the machine's
 * zone change TZ for the whole process, then put it back.
 */
#include "utils/timezone.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "utils/clock.h"

namespace qv::utils {
namespace {

using namespace std::chrono;

// With no `offset` the value is naive, a plain wall clock; an offset is in seconds east of UTC, so
// 7200 is Madrid's summer time.
DateTime wall(int y, int mo, int d, int h, int mi, int s = 0, int us = 0,
              std::optional<int> offset = std::nullopt) {
  return DateTime{y, mo, d, h, mi, s, us, offset};
}

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return date::sys_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Drops the microseconds and the offset, so two wall clocks are ordered by what they show, not by
// the instants they name.
local_seconds local(const DateTime& dt) {
  return local_days{year{dt.year} / dt.month / dt.day} + hours{dt.hour} + minutes{dt.minute} +
         seconds{dt.second};
}

// One line of `zdump -v`: an instant, the Madrid wall clock at it and the offset then.
struct ZdumpLine {
  system_clock::time_point ut;
  // Holds no offset of its own: a test copies it and fills in `gmtoff` before comparing it with a
  // value that has one.
  DateTime local;
  int gmtoff;
};

// Covers `from_year` up to but not including `to_year`: 2025,2026 gives the two changes of 2025,
// four lines.
std::vector<ZdumpLine> zdump_madrid(int from_year, int to_year) {
  const auto result = qv::testing::run_command("zdump -v -c " + std::to_string(from_year) + "," +
                                               std::to_string(to_year) + " Europe/Madrid");
  EXPECT_EQ(result.status, 0);
  static const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [](const std::string& name) {
    for (std::size_t i = 0; i < months.size(); ++i) {
      if (months[i] == name) return static_cast<int>(i) + 1;
    }
    // An unknown name gives month 0, which matches no real date, so a comparison fails instead of
    // passing on a wrong month.
    return 0;
  };
  // Reads one "Sun Mar 30 01:59:59 2025" and leaves the stream just after the year, so a second
  // call can read the other clock of the same line. Streams read decimal by default, so "08" is 8.
  auto read_wall = [&](std::istringstream& in) {
    std::string weekday, month, time;
    DateTime dt;
    char colon;
    in >> weekday >> month >> dt.day >> dt.hour >> colon >> dt.minute >> colon >> dt.second >>
        dt.year;
    dt.month = month_of(month);
    return dt;
  };
  std::vector<ZdumpLine> lines;
  std::istringstream all(result.output);
  for (std::string line; std::getline(all, line);) {
    const auto gmtoff_at = line.find("gmtoff=");
    // Without that field there is no offset to compare, and the line would break the
    // before-and-after pairing.
    if (gmtoff_at == std::string::npos) continue;
    std::istringstream in(line);
    std::string zone, word;
    in >> zone;
    const DateTime ut = read_wall(in);
    in >> word >> word;  // "UT" "="
    const DateTime local_time = read_wall(in);
    // The 7 is the length of "gmtoff="; `stoi` reads the sign and digits that follow.
    lines.push_back({utc(ut.year, static_cast<unsigned>(ut.month), static_cast<unsigned>(ut.day),
                         ut.hour, ut.minute, ut.second),
                     local_time, std::stoi(line.substr(gmtoff_at + 7))});
  }
  return lines;
}

TEST(TimezoneTest, MadridTimeAgreesWithZdumpAtEachChangeOfTheClock) {
  const std::vector<ZdumpLine> lines = zdump_madrid(2024, 2027);
  ASSERT_EQ(lines.size(), 12u);  // three years, two changes, a line on each side
  for (const ZdumpLine& line : lines) {
    DateTime expected = line.local;
    expected.utc_offset_seconds = line.gmtoff;
    EXPECT_EQ(madrid_datetime(line.ut), expected) << line.local.year << "-" << line.local.month;
  }
}

// Offset codes of naive Madrid wall-clock times around the 2025 changes, checked both against
// the expected codes and against the transitions zdump reports for those days.
TEST(TimezoneTest, OffsetStringAroundTheChangesOfTheClock) {
  const std::vector<ZdumpLine> lines = zdump_madrid(2025, 2026);
  ASSERT_EQ(lines.size(), 4u);
  const struct {
    DateTime naive;
    const char* expected;
  } cases[] = {
      {wall(2025, 3, 30, 1, 59), "01"},
      {wall(2025, 3, 30, 2, 30), "01"},  // skipped: the offset before the change
      {wall(2025, 3, 30, 3, 0), "02"},
      {wall(2025, 10, 26, 2, 30), "02"},  // repeated: the first occurrence
      {wall(2025, 10, 26, 3, 0), "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.naive.month * 100 + c.naive.hour);
    // The change zdump reports on that day: the line before it and the line after it.
    const ZdumpLine* before = nullptr;
    // Steps by two because each change is a pair: the last second before it, then the first second
    // after it. The day is matched on the second of the pair.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      if (lines[i + 1].local.month == c.naive.month && lines[i + 1].local.day == c.naive.day) {
        before = &lines[i];
      }
    }
    ASSERT_NE(before, nullptr);
    const ZdumpLine& after = *(before + 1);
    // Until the end of a skipped or repeated hour the offset before the change holds.
    const bool before_change =
        local(c.naive) <= local(before->local) || local(c.naive) < local(after.local);
    // In March the pair reads 01:59:59 and 03:00:00, so 02:30 is past the first but short of the
    // second: 3600. In October it reads 02:59:59 and 02:00:00, so 02:30 is not past the first:
    // 7200, while 03:00 fails both conditions and takes 3600.
    const int zdump_offset = before_change ? before->gmtoff : after.gmtoff;
    // Holds the table itself to zdump, so a wrong expected code shows up apart from a wrong
    // conversion.
    EXPECT_EQ(std::string(c.expected), zdump_offset == 7200 ? "02" : "01");

    EXPECT_EQ(madrid_offset_string(c.naive), c.expected);
    EXPECT_EQ(as_madrid(c.naive).utc_offset_seconds, zdump_offset);
  }
}

// After 2037 the zone file gives the clock only as its footer rule: every change of the clock
// zdump reports up to 2060, and the wall times around each, as zdump and Python's zoneinfo
// read them.
TEST(TimezoneTest, MadridTimeAfter2037FollowsTheZoneRule) {
  EXPECT_EQ(madrid_datetime(utc(2038, 3, 28, 1, 0)), wall(2038, 3, 28, 3, 0, 0, 0, 7200));
  const std::vector<ZdumpLine> lines = zdump_madrid(2038, 2061);
  // 2038 to 2060 is 23 years, with two changes a year and two lines a change.
  ASSERT_EQ(lines.size(), 23u * 4u);
  std::ostringstream script;
  script << "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n"
            "z = ZoneInfo('Europe/Madrid')\nfor t in [";
  std::vector<DateTime> naive;
  for (const ZdumpLine& line : lines) {
    DateTime expected = line.local;
    expected.utc_offset_seconds = line.gmtoff;
    EXPECT_EQ(madrid_datetime(line.ut), expected) << line.local.year << "-" << line.local.month;
    // Wall times on the day of the change: before, inside the skipped or repeated hour, after.
    for (int hour : {1, 2, 3})
      naive.push_back(wall(line.local.year, line.local.month, line.local.day, hour, 30));
  }
  for (int y = 2038; y <= 2060; ++y) {
    naive.push_back(wall(y, 1, 15, 12, 0));
    naive.push_back(wall(y, 7, 15, 12, 0));
  }
  for (const DateTime& dt : naive) {
    script << "(" << dt.year << "," << dt.month << "," << dt.day << "," << dt.hour << ","
           << dt.minute << "),";
  }
  script << "]:\n    print(int(datetime(*t, tzinfo=z).utcoffset().total_seconds()))\n";
  // The quoted 'EOF' keeps the shell from expanding anything in the script. Python's datetimes
  // default to fold=0, which takes the offset before the change in a skipped or repeated hour, the
  // same choice `as_madrid` is held to.
  const auto python =
      qv::testing::run_command("/usr/bin/python3 - <<'EOF'\n" + script.str() + "EOF\n");
  ASSERT_EQ(python.status, 0);
  std::istringstream offsets(python.output);
  // Python prints one offset per time in the order of `naive`, so both are walked in step; output
  // that ends early stops the test here.
  for (const DateTime& dt : naive) {
    int expected = 0;
    ASSERT_TRUE(offsets >> expected);
    SCOPED_TRACE(isoformat(dt));
    EXPECT_EQ(as_madrid(dt).utc_offset_seconds, expected);
    EXPECT_EQ(madrid_offset_string(dt), expected == 7200 ? "02" : "01");
  }
}

// A value's own offset outranks its date, and the code is no rendering of that offset: 0 and -7200
// both give "01".
TEST(TimezoneTest, OffsetStringJudgesTheValueItself) {
  const struct {
    DateTime dt;
    const char* expected;
  } cases[] = {
      {wall(2025, 7, 15, 12, 0), "02"},
      {wall(2025, 1, 15, 12, 0), "01"},
      {wall(2025, 7, 15, 12, 0, 0, 0, 0), "01"},  // UTC in summer: its own offset counts
      {wall(2025, 1, 15, 12, 0, 0, 0, 7200), "02"},
      {wall(2025, 7, 15, 12, 0, 0, 0, 3600), "01"},
      {wall(2025, 7, 15, 12, 0, 0, 0, -7200), "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(madrid_offset_string(c.dt), c.expected)
        << c.dt.month << " " << c.dt.utc_offset_seconds.value_or(99999);
  }
}

// Noon with offset 0 stays noon and becomes +7200: the fields are relabelled, not converted, so
// the instant named changes.
TEST(TimezoneTest, AsMadridKeepsTheFieldsAndReplacesTheOffset) {
  EXPECT_EQ(as_madrid(wall(2025, 7, 15, 12, 34, 56, 789, 0)),
            wall(2025, 7, 15, 12, 34, 56, 789, 7200));
  EXPECT_EQ(as_madrid(wall(2025, 1, 15, 0, 0)), wall(2025, 1, 15, 0, 0, 0, 0, 3600));
}

// The range is that of a 64-bit count of nanoseconds around 1970, roughly 1677 to 2262. Years 1700
// and 2250 fit; 1600 and 2263 must throw, not wrap round to some other date.
TEST(TimezoneTest, InstantOfHoldsTheClocksRangeAndRefusesTimesBeyondIt) {
  EXPECT_EQ(instant_of(wall(2026, 3, 4, 10, 0, 0, 0, 3600)), utc(2026, 3, 4, 9, 0));
  EXPECT_EQ(instant_of(wall(1700, 1, 1, 0, 0, 0, 0, 0)), utc(1700, 1, 1, 0, 0));
  EXPECT_EQ(instant_of(wall(2250, 6, 1, 12, 0, 0, 0, 0)), utc(2250, 6, 1, 12, 0));
  for (const DateTime& beyond :
       {wall(1013, 3, 4, 10, 0, 0, 0, 3600), wall(1600, 1, 1, 0, 0, 0, 0, 0),
        wall(2263, 1, 1, 0, 0, 0, 0, 0), wall(9999, 12, 31, 23, 59, 59, 999999, -3600),
        wall(1, 1, 1, 0, 0)}) {
    EXPECT_THROW(instant_of(beyond), std::out_of_range) << isoformat(beyond);
  }
}

TEST(TimezoneTest, NowMadridFollowsTheFakeClockInWinterAndSummer) {
  // The 789 nanoseconds are cut off, not rounded: `DateTime` goes down to microseconds.
  ScopedFakeClock fake(utc(2025, 1, 15, 11, 0) + microseconds{123456} + nanoseconds{789});
  EXPECT_EQ(now_madrid(), wall(2025, 1, 15, 12, 0, 0, 123456, 3600));

  fake.set(utc(2025, 7, 15, 10, 0));
  EXPECT_EQ(now_madrid(), wall(2025, 7, 15, 12, 0, 0, 0, 7200));

  fake.set(utc(2025, 3, 30, 0, 59, 59) + microseconds{999999});
  EXPECT_EQ(now_madrid(), wall(2025, 3, 30, 1, 59, 59, 999999, 3600));
  // One microsecond carries the clock over the spring change, from 01:59:59.999999 straight to
  // 03:00.
  fake.advance(microseconds{1});
  EXPECT_EQ(now_madrid(), wall(2025, 3, 30, 3, 0, 0, 0, 7200));
}

TEST(TimezoneTest, NowLocalIsTheMachinesZoneWithoutOffset) {
  const char* saved = std::getenv("TZ");
  // Copied into a string because a later `setenv` may invalidate the pointer `getenv` returned.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ScopedFakeClock fake(utc(2025, 1, 15, 11, 0) + microseconds{250});
  const struct {
    const char* tz;
    DateTime expected;
  } cases[] = {
      {"UTC", wall(2025, 1, 15, 11, 0, 0, 250)},
      {"Asia/Tokyo", wall(2025, 1, 15, 20, 0, 0, 250)},
      {"America/New_York", wall(2025, 1, 15, 6, 0, 0, 250)},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library reread TZ; not every local-time call does so itself.
    tzset();
    EXPECT_EQ(now_local(), c.expected) << c.tz;
  }
  // An unset TZ has to be removed again, since an empty value selects a zone of its own.
  if (previous) {
    setenv("TZ", previous->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Reckoned in seconds: every year to 9999 has its date, where the clock's time points stop in
// 2262.
TEST(TimezoneTest, LocalDateTimeAtReachesEveryYearToNineThousandNineHundredNinetyNine) {
  // The limit applies to the local date: the last second of 9999 in UTC is already 08:59:59 of
  // year 10000 in Tokyo, so it has no value there. INT64_MAX must give none as well, though adding
  // an offset to it would overflow.
  const struct {
    const char* tz;
    int64_t seconds;
    std::optional<DateTime> expected;
  } cases[] = {
      {"UTC", 17672250020, wall(2530, 1, 4, 22, 20, 20)},
      {"Asia/Tokyo", 17672250020, wall(2530, 1, 5, 7, 20, 20)},
      {"UTC", 253402300799, wall(9999, 12, 31, 23, 59, 59)},
      {"UTC", 253402300800, std::nullopt},
      {"Asia/Tokyo", 253402300799, std::nullopt},
      {"UTC", -62135596800, wall(1, 1, 1, 0, 0)},
      {"UTC", -62135596801, std::nullopt},
      {"UTC", INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    const qv::testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(local_datetime_at(c.seconds), c.expected) << c.tz << " " << c.seconds;
  }
  tzset();
}

}  // namespace
}  // namespace qv::utils
