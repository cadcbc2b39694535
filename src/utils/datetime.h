// Calendar dates and date-times as the records carry them: ISO text at the boundaries, an
// optional UTC offset, microsecond precision.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utils {

inline constexpr std::array<std::string_view, 12> ENGLISH_MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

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

// The first day of the month `months` months away from the month of `date` (negative: earlier).
// Throws std::out_of_range when that month lies outside the years 1 to 9999.
std::chrono::year_month_day shift_month(std::chrono::year_month_day date, int months);

// The last day of the month of `date`.
std::chrono::year_month_day month_end(std::chrono::year_month_day date);

// A date in any ISO 8601 form that parse_iso_datetime reads for its date part, and nothing
// after it: "YYYY-MM-DD", "YYYYMMDD", "YYYY-Www-D", "YYYYWwwD", "YYYY-Www" or "YYYYWww" (the
// week forms without a day give its Monday). None for any other text or an impossible date.
std::optional<std::chrono::year_month_day> parse_iso_date_forms(std::string_view text);

// The whole text read with a strptime-style pattern: %d, %m, %H, %M and %S take one or two
// digits (%d also a space and one digit), %Y exactly four, %y two (69-99 in the 1900s, else the
// 2000s), %f one to six (a fraction), %b and %B English month names, %% a percent sign; white
// space in the pattern matches any run of white space, other characters match themselves in
// either case. A date-time without offset, fields the pattern lacks at their first value
// (1900-01-01 00:00); none when the text does not match entirely, names an impossible date or
// time, or the pattern has another directive.
std::optional<DateTime> read_date_pattern(std::string_view text, std::string_view format);

// The date part of a date-time.
std::chrono::year_month_day date_of(const DateTime& value);

}  // namespace qv::utils
