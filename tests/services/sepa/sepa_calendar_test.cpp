/*
 * Checks the TARGET2 calendar: the Easter formula, the closing days that depend on it, and the
 * step to the next business day. Easter is compared with Python's dateutil and with a reference
 * table that also lists the closing days. The first test therefore needs python3 with dateutil,
 * and the second needs the reference file.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "services/sepa/sepa_service.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so iso must be a valid date.
sys_days day(const char* iso) { return sys_days{*utils::parse_iso_date(iso)}; }

TEST(Target2Calendar, EasterAgreesWithTheReferenceLanguageFrom1900To2100) {
  const auto python = qv::testing::run_command(
      "/usr/bin/python3 -c \"from dateutil.easter import easter; "
      "print(' '.join(easter(y).isoformat() for y in range(1900, 2101)), end='')\"");
  ASSERT_EQ(python.status, 0) << python.output;
  std::string ours;
  for (int y = 1900; y <= 2100; ++y) {
    if (!ours.empty()) ours += ' ';
    ours += utils::format_iso_date(easter(year(y)));
  }
  EXPECT_EQ(ours, python.output);
  // 22 March and 25 April are the earliest and latest dates Easter can take; 1818 and 2285 also
  // lie outside the years compared above.
  for (const auto& [y, expected] : {std::pair{1818, "1818-03-22"},
                                    {2285, "2285-03-22"},
                                    {1943, "1943-04-25"},
                                    {2038, "2038-04-25"}}) {
    EXPECT_EQ(utils::format_iso_date(easter(year(y))), expected);
  }
}

// The published table: Easter Sunday and the six closing days of 2024 to 2030, each kept where
// it falls, a weekend one included.
TEST(Target2Calendar, TheReferenceTableOfClosingDays) {
  std::istringstream table(
      qv::testing::read_file(qv::testing::reference_dir() + "/sepa/TARGET2.md"));
  int years = 0;
  for (std::string line; std::getline(table, line);) {
    if (!line.starts_with("| 20")) continue;
    std::vector<std::string> dates;
    // The search starts at 1 to skip the row's leading year cell; a date's ten characters begin
    // two past its bar.
    for (std::size_t at = line.find("| 20", 1); at != std::string::npos;
         at = line.find("| 20", at + 1)) {
      dates.push_back(line.substr(at + 2, 10));
    }
    ASSERT_EQ(dates.size(), 7U) << line;
    const int y = std::stoi(line.substr(2, 4));
    EXPECT_EQ(utils::format_iso_date(easter(year(y))), dates[0]) << y;
    std::set<sys_days> expected;
    for (std::size_t i = 1; i < dates.size(); ++i) expected.insert(day(dates[i].c_str()));
    EXPECT_EQ(target2_holidays(year(y)), expected) << y;
    for (const sys_days closed : expected) EXPECT_FALSE(is_business_day(closed)) << y;
    ++years;
  }
  // Without this count, a table with no matching rows would pass with nothing compared.
  EXPECT_EQ(years, 7);
}

TEST(Target2Calendar, ClosingAndBusinessDays) {
  EXPECT_EQ(target2_holidays(year(2025)),
            (std::set<sys_days>{day("2025-01-01"), day("2025-04-18"), day("2025-04-21"),
                                day("2025-05-01"), day("2025-12-25"), day("2025-12-26")}));
  const struct {
    const char* from;
    const char* next;
  } cases[] = {
      {"2024-03-28", "2024-04-02"}, {"2025-04-17", "2025-04-22"}, {"2024-12-24", "2024-12-27"},
      {"2024-12-31", "2025-01-02"}, {"2025-12-31", "2026-01-02"}, {"2025-01-06", "2025-01-07"},
      {"2021-04-30", "2021-05-03"}, {"2026-12-26", "2026-12-28"}, {"2038-04-22", "2038-04-27"},
  };
  // The result is strictly later than the start, even from a business day: 2025-01-06 gives the
  // 7th. Thursday 2024-03-28 passes Good Friday, the weekend and Easter Monday to reach 2 April.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::format_iso_date(year_month_day(next_business_day(day(c.from)))), c.next)
        << c.from;
  }
  EXPECT_FALSE(is_business_day(day("2024-05-01")));
  // Closing days on a weekend are not moved: 25 and 26 December 2021 were Saturday and Sunday, and
  // Monday the 27th is open.
  EXPECT_TRUE(is_business_day(day("2021-12-27")));
  EXPECT_TRUE(is_business_day(day("2025-01-06")));
  EXPECT_TRUE(is_business_day(day("2025-08-15")));
  EXPECT_TRUE(is_business_day(day("2024-12-24")));
}

}  // namespace
}  // namespace qv::services
