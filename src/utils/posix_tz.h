// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3": the form in which a zone file's footer
// gives the zone's clock for the years after the last transition it lists.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qv::utils {

class PosixTzRule {
 public:
  // The rule, or none when the text is not a POSIX TZ string this reader knows (the names,
  // the offsets and the "Mm.w.d", "Jn" and "n" transition dates, each with an optional time
  // that may be negative or beyond 24 hours).
  static std::optional<PosixTzRule> parse(std::string_view text);

  // The offset east of UTC in force at the instant.
  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const;

  // The offset of a wall-clock time: the only one for a unique time, that of the first
  // occurrence for a repeated time, and the one in force before the change for a skipped time.
  std::chrono::seconds offset_of_local(std::chrono::local_seconds wall) const;

  // A date of the year, in one of the three forms.
  struct Date {
    enum class Kind { month_week_day, julian_no_leap, julian_zero } kind = Kind::month_week_day;
    int month = 0;  // Mm.w.d: month 1-12, week 1-5 (5 is the last), weekday 0-6 (0 Sunday)
    int week = 0;
    int weekday = 0;
    int day = 0;                      // Jn: 1-365, February 29 never counted; n: 0-365, counted
    std::chrono::seconds time{7200};  // local time of day of the change
  };

 private:
  // The instants of the year's two changes, to summer time and back.
  std::chrono::sys_seconds start_of_summer(int year) const;
  std::chrono::sys_seconds end_of_summer(int year) const;

  std::chrono::seconds standard_offset_{0};
  std::optional<std::chrono::seconds> summer_offset_;
  Date start_;
  Date end_;
};

}  // namespace qv::utils
