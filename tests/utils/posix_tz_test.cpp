/*
 * Holds a parser of POSIX TZ strings to three things: malformed strings give no rule, offsets at
 * UTC instants equal those Python's time module gets from the C library, and offsets of wall times
 * match fixed values around the two changes of 2040. Offsets are seconds east of UTC, the opposite
 * sign of the string's: CET-1 gives 3600.
 */
#include "utils/posix_tz.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::utils {
namespace {

using namespace std::chrono;

TEST(PosixTzRule, RefusesWhatIsNotATzString) {
  // Month 13, week 6, weekday 7, minute 60 and hour 168 lie one past their ranges, and J0 one
  // below, as J days count from 1.
  for (const char* text :
       {"", "CET", "CE-1", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0/3",
        "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J100",
        "CET-1CEST,M3.5.0,M10.5.0/3x", "<+0", "CET-1:60", "CET-168"}) {
    EXPECT_FALSE(PosixTzRule::parse(text)) << text;
  }
}

// Offsets of several rules at instants around their changes, against the C library's reading
// of the same TZ strings.
TEST(PosixTzRule, OffsetsAgreeWithTheCLibrary) {
  // Change times may leave their day: /-2 is 22:00 the day before, /26 is 02:00 the day after. J60
  // is 1 March in every year, while a plain 300 counts from 0 and includes 29 February: 28 October
  // in 2038, 27 October in 2040.
  const std::vector<std::string> rules = {"CET-1CEST,M3.5.0,M10.5.0/3",
                                          "EST5EDT,M3.2.0,M11.1.0",
                                          "AEST-10AEDT,M10.1.0,M4.1.0/3",
                                          "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
                                          "IST-2IDT,M3.4.4/26,M10.5.0",
                                          "XST3XDT2,J60/1:30,300/4",
                                          "<+0545>-5:45",
                                          "GMT0BST,M3.5.0/1,M10.5.0"};
  std::vector<sys_seconds> instants;
  for (int y : {2038, 2040, 2052, 2100}) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d : {1u, 8u, 15u, 22u, 29u}) {
        // 2038 and 2100 have no 29 February; sys_days would turn it into 1 March.
        if (year_month_day{year{y} / m / d}.ok()) {
          for (int h : {0, 1, 2, 3, 13, 16, 23})
            instants.push_back(sys_days{year{y} / m / d} + hours{h});
        }
      }
    }
  }
  std::ostringstream script;
  script << "import os, time\nfor rule in [";
  for (const std::string& rule : rules) script << "'" << rule << "',";
  // Without tzset after the assignment, localtime could keep the previous rule's zone.
  script << "]:\n    os.environ['TZ'] = rule\n    time.tzset()\n    print(' "
            "'.join(str(time.localtime(t).tm_gmtoff) for t in [";
  for (sys_seconds t : instants) script << t.time_since_epoch().count() << ",";
  script << "]))\n";
  const auto python =
      qv::testing::run_command("/usr/bin/python3 - <<'EOF'\n" + script.str() + "EOF\n");
  ASSERT_EQ(python.status, 0);
  std::istringstream in(python.output);
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    const std::optional<PosixTzRule> parsed = PosixTzRule::parse(rule);
    ASSERT_TRUE(parsed);
    int mismatches = 0;
    // Numbers are read in the order the script printed them, rule by rule, so each is consumed
    // even after the third reported mismatch.
    for (sys_seconds t : instants) {
      long expected = 0;
      ASSERT_TRUE(in >> expected);
      if (parsed->offset_at(t).count() != expected && ++mismatches <= 3) {
        ADD_FAILURE() << "at " << t.time_since_epoch().count() << ": "
                      << parsed->offset_at(t).count() << " != " << expected;
      }
    }
  }
}

TEST(PosixTzRule, WallTimesTakeTheFirstReadingAndTheOffsetBeforeAGap) {
  const auto rule = PosixTzRule::parse("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(rule);
  // On 25 March 02:30 is skipped, and the offset before the gap, 3600, makes it 01:30 UTC. On 28
  // October 02:30 comes twice, and the first reading, still summer time, makes it 00:30 UTC.
  const struct {
    local_seconds wall;
    int expected;
  } cases[] = {
      {local_days{year{2040} / 3 / 25} + hours{1} + minutes{59}, 3600},
      {local_days{year{2040} / 3 / 25} + hours{2} + minutes{30}, 3600},  // skipped
      {local_days{year{2040} / 3 / 25} + hours{3}, 7200},
      {local_days{year{2040} / 10 / 28} + hours{2} + minutes{30}, 7200},  // repeated
      {local_days{year{2040} / 10 / 28} + hours{3}, 3600},
      {local_days{year{2040} / 12 / 31} + hours{23}, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule->offset_of_local(c.wall).count(), c.expected)
        << c.wall.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace qv::utils
