/*
 * Reads ISO 8601 text into calendar dates and date-times, writes them back as text, and does month
 * arithmetic. The parsers for the wider set of forms share a cursor: parse_date_part leaves `pos`
 * just past the date, parse_time_part carries on from there, and parse_offset has to use up
 * whatever remains. A failed step yields an empty optional or false, which the public parsers hand
 * on as nullopt, whereas shift_month reports a bad result by exception. Nothing is kept between
 * calls.
 */
#include "utils/datetime.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "utils/text_case.h"

namespace qv::utils {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // A range past the end counts as no match, so callers may probe without checking the length
  // first. They ask for four digits at most, which keeps `value` far from overflow.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// `width` is a minimum: 5 with width 2 becomes "05", while a longer number is written whole.
void append_padded(std::string& out, int value, int width) {
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (int n = static_cast<int>(result.ptr - buffer); n < width; ++n) out += '0';
  out.append(buffer, result.ptr);
}

// "Z", "+HH", "+HH:MM", "+HHMM" or "+HH:MM:SS" at `pos`, to the end of the text.
std::optional<int> parse_offset(std::string_view text, std::size_t pos) {
  // `pos` may not exceed the text's length, because substr throws beyond it.
  if (text.substr(pos) == "Z") return 0;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  std::string_view rest = text.substr(pos + 1);
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 3 && at < rest.size(); ++i) {
    // The colon is optional before minutes and seconds, so "+0530" and "+05:30" both give 5 * 3600
    // + 30 * 60 = 19800. A trailing colon fails, since two digits must follow it.
    if (i > 0 && rest[at] == ':') ++at;
    auto number = digits_at(rest, at, 2);
    if (!number) return std::nullopt;
    parts[i] = *number;
    at += 2;
  }
  // Refuses text left over after the third group, and a bare sign, which would otherwise pass as
  // offset zero.
  if (at != rest.size() || rest.empty()) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

}  // namespace

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits_at(text, 0, 4);
  auto m = digits_at(text, 5, 2);
  auto d = digits_at(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses days the month lacks, such as 2023-02-29, but it accepts year 0, hence the second
  // test.
  if (!date.ok() || *y < 1) return std::nullopt;
  return date;
}

std::string format_iso_date(year_month_day date) {
  std::string out;
  append_padded(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_padded(out, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  out += '-';
  append_padded(out, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  return out;
}

year_month_day shift_month(year_month_day date, int months) {
  // Months are counted from year 0, so a shift is a single addition. 2024-01 shifted by -1 gives
  // 2024 * 12 + 0 - 1 = 24287, which splits into year 2023 and remainder 11, that is December.
  const long long index = static_cast<long long>(static_cast<int>(date.year())) * 12 +
                          (static_cast<unsigned>(date.month()) - 1) + months;
  // Floor division, so that negative month indexes cross year boundaries correctly.
  const long long new_year = index / 12 - (index % 12 < 0);
  if (new_year < 1 || new_year > 9999) throw std::out_of_range("year is out of range");
  const long long new_month = index - new_year * 12 + 1;
  return year_month_day{year{static_cast<int>(new_year)}, month{static_cast<unsigned>(new_month)},
                        day{1}};
}

year_month_day month_end(year_month_day date) {
  return year_month_day{year_month_day_last{date.year(), month_day_last{date.month()}}};
}

namespace {

// An ISO week date: the Monday of week 1 is the Monday of the week that holds 4 January.
std::optional<year_month_day> week_date(int iso_year, int week, int weekday) {
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  // A year has a week 53 only if it starts on a Thursday, or on a Wednesday in a leap year. 2020
  // has one; 2021 does not, and without this test 2021-W53 would turn into week 1 of 2022.
  if (week == 53) {
    const auto jan1 = std::chrono::weekday{sys_days{year{iso_year} / January / 1}};
    const bool leap = year{iso_year}.is_leap();
    if (!(jan1 == Thursday || (leap && jan1 == Wednesday))) return std::nullopt;
  }
  const sys_days jan4{year{iso_year} / January / 4};
  const unsigned jan4_weekday = std::chrono::weekday{jan4}.iso_encoding();
  // Week 1 can begin in the previous calendar year: 4 January 2020 is a Saturday (6), so its
  // Monday is five days earlier, 2019-12-30.
  const sys_days monday = jan4 - days{jan4_weekday - 1};
  return year_month_day{monday + days{(week - 1) * 7 + (weekday - 1)}};
}

// The date part: "YYYY-MM-DD", "YYYYMMDD", "YYYY-Www[-D]" or "YYYYWww[D]"; `pos` moves past it.
std::optional<year_month_day> parse_date_part(std::string_view text, std::size_t& pos) {
  auto y = digits_at(text, 0, 4);
  if (!y || *y < 1) return std::nullopt;
  // The character after the year settles the style: a dash here makes the later dashes mandatory
  // as well.
  const bool extended = text.size() > 4 && text[4] == '-';
  std::size_t at = extended ? 5 : 4;
  if (at < text.size() && text[at] == 'W') {
    auto week = digits_at(text, at + 1, 2);
    if (!week) return std::nullopt;
    at += 3;
    int weekday = 1;
    std::size_t day_at = extended ? at + 1 : at;
    bool has_day = extended ? (at < text.size() && text[at] == '-')
                            : (at < text.size() && is_ascii_digit(text[at]));
    if (has_day) {
      auto d = digits_at(text, day_at, 1);
      if (!d) return std::nullopt;
      weekday = *d;
      at = day_at + 1;
    }
    pos = at;
    return week_date(*y, *week, weekday);
  }
  auto m = digits_at(text, at, 2);
  at += 2;
  if (extended) {
    if (at >= text.size() || text[at] != '-') return std::nullopt;
    ++at;
  }
  auto d = digits_at(text, at, 2);
  if (!m || !d) return std::nullopt;
  pos = at + 2;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// "HH", "HH:MM", "HH:MM:SS" or their forms without colons, then an optional fraction of the
// second of which the first six digits count.
bool parse_time_part(std::string_view text, std::size_t& pos, DateTime& value) {
  auto hour = digits_at(text, pos, 2);
  if (!hour) return false;
  value.hour = *hour;
  pos += 2;
  // The first separator decides between the colon and compact forms for the whole time.
  const bool extended = pos < text.size() && text[pos] == ':';
  int* fields[] = {&value.minute, &value.second};
  for (int* field : fields) {
    std::size_t at = extended ? pos + 1 : pos;
    if (extended && (pos >= text.size() || text[pos] != ':')) break;
    auto number = digits_at(text, at, 2);
    if (!number) {
      // Digits must follow a colon. In the compact form missing digits just end the time, so
      // "10+05" leaves "+05" for parse_offset.
      if (extended) return false;
      break;
    }
    *field = *number;
    pos = at + 2;
    if (field == &value.second && pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      std::size_t start = ++pos;
      int micro = 0;
      while (pos < text.size() && is_ascii_digit(text[pos])) {
        // Digits after the sixth are consumed but dropped, not rounded: ".1234567" gives 123456.
        // The loop below scales short fractions, so ".5" gives 500000.
        if (pos - start < 6) micro = micro * 10 + (text[pos] - '0');
        ++pos;
      }
      std::size_t count = pos - start;
      if (count == 0) return false;
      for (std::size_t i = count; i < 6; ++i) micro *= 10;
      value.microsecond = micro;
    }
  }
  return value.hour <= 23 && value.minute <= 59 && value.second <= 59;
}

}  // namespace

std::optional<year_month_day> parse_iso_date_forms(std::string_view text) {
  std::size_t pos = 0;
  auto date = parse_date_part(text, pos);
  if (!date || pos != text.size()) return std::nullopt;
  return date;
}

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  std::size_t pos = 0;
  auto date = parse_date_part(text, pos);
  if (!date) return std::nullopt;
  DateTime value;
  value.year = static_cast<int>(date->year());
  value.month = static_cast<int>(static_cast<unsigned>(date->month()));
  value.day = static_cast<int>(static_cast<unsigned>(date->day()));
  // A date alone becomes midnight without an offset, from the defaults of DateTime.
  if (pos == text.size()) return value;
  if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
  ++pos;
  if (!parse_time_part(text, pos, value)) return std::nullopt;
  if (pos < text.size()) {
    auto offset = parse_offset(text, pos);
    if (!offset) return std::nullopt;
    // "Z" stores 0 rather than leaving the field empty, which keeps UTC distinct from a naive
    // time.
    value.utc_offset_seconds = *offset;
  }
  return value;
}

std::string isoformat(const DateTime& value) {
  std::string out = format_iso_date(date_of(value));
  out += 'T';
  append_padded(out, value.hour, 2);
  out += ':';
  append_padded(out, value.minute, 2);
  out += ':';
  append_padded(out, value.second, 2);
  if (value.microsecond != 0) {
    out += '.';
    append_padded(out, value.microsecond, 6);
  }
  if (value.utc_offset_seconds) {
    int offset = *value.utc_offset_seconds;
    out += offset < 0 ? '-' : '+';
    // With the sign already written, the parts are taken from the magnitude: -19800 prints as
    // "-05:30". Dividing the negative value would give negative parts.
    if (offset < 0) offset = -offset;
    append_padded(out, offset / 3600, 2);
    out += ':';
    append_padded(out, offset % 3600 / 60, 2);
    if (offset % 60 != 0) {
      out += ':';
      append_padded(out, offset % 60, 2);
    }
  }
  return out;
}

year_month_day date_of(const DateTime& value) {
  return year_month_day{year{value.year}, month{static_cast<unsigned>(value.month)},
                        day{static_cast<unsigned>(value.day)}};
}

}  // namespace qv::utils
