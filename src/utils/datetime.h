// Calendar dates and date-times as the records carry them: ISO text at the boundaries, an
// optional UTC offset, microsecond precision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utils {

// A wall-clock date-time; with an offset it names one instant, without one it is "naive".
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;

  bool operator==(const DateTime&) const = default;
};

// The ISO 8601 forms the records accept: a calendar date ("YYYY-MM-DD" or "YYYYMMDD") or a
// week date ("YYYY-Www-D", "YYYYWwwD", the day optional), optionally followed by 'T' or ' ' and
// a time ("HH", "HH:MM", "HH:MM:SS" or the forms without colons, then a fraction after '.' or
// ',' of which the first six digits count), then an offset "Z", "+HH", "+HH:MM", "+HHMM" or
// "+HH:MM:SS". None when the text is not such a form or names an impossible date or time.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the microseconds are not zero, then the
// offset as "+HH:MM" when there is one.
std::string isoformat(const DateTime& value);

// A date of the proleptic Gregorian calendar from exactly "YYYY-MM-DD".
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
std::string format_iso_date(std::chrono::year_month_day date);

// The date part of a date-time.
std::chrono::year_month_day date_of(const DateTime& value);

}  // namespace qv::utils
