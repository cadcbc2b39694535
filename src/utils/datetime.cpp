#include "utils/datetime.h"

#include <charconv>
#include <cstdio>

namespace qv::utils {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void append_padded(std::string& out, int value, int width) {
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (int n = static_cast<int>(result.ptr - buffer); n < width; ++n) out += '0';
  out.append(buffer, result.ptr);
}

// "+HH:MM", "+HHMM" or "Z" at `pos`, to the end of the text.
std::optional<int> parse_offset(std::string_view text, std::size_t pos) {
  if (text.substr(pos) == "Z") return 0;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  int sign = text[pos] == '-' ? -1 : 1;
  auto hours = digits_at(text, pos + 1, 2);
  std::size_t minute_pos = pos + 3;
  if (minute_pos < text.size() && text[minute_pos] == ':') ++minute_pos;
  auto minutes = digits_at(text, minute_pos, 2);
  if (!hours || !minutes || minute_pos + 2 != text.size()) return std::nullopt;
  if (*hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits_at(text, 0, 4);
  auto m = digits_at(text, 5, 2);
  auto d = digits_at(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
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

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  auto date = parse_iso_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  DateTime value;
  value.year = static_cast<int>(date->year());
  value.month = static_cast<int>(static_cast<unsigned>(date->month()));
  value.day = static_cast<int>(static_cast<unsigned>(date->day()));
  if (text.size() == 10) return value;
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;

  auto hour = digits_at(text, 11, 2);
  if (!hour || text.size() < 16 || text[13] != ':') return std::nullopt;
  auto minute = digits_at(text, 14, 2);
  if (!minute) return std::nullopt;
  value.hour = *hour;
  value.minute = *minute;
  std::size_t pos = 16;
  if (pos < text.size() && text[pos] == ':') {
    auto second = digits_at(text, pos + 1, 2);
    if (!second) return std::nullopt;
    value.second = *second;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      std::size_t start = ++pos;
      int micro = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
        micro = micro * 10 + (text[pos] - '0');
        ++pos;
      }
      std::size_t count = pos - start;
      if (count == 0) return std::nullopt;
      for (std::size_t i = count; i < 6; ++i) micro *= 10;
      value.microsecond = micro;
    }
  }
  if (value.hour > 23 || value.minute > 59 || value.second > 59) return std::nullopt;
  if (pos < text.size()) {
    auto offset = parse_offset(text, pos);
    if (!offset) return std::nullopt;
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
