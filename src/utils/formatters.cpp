/*
 * Turns amounts, dates and identifiers into display text. Entered numbers go through Decimal, so
 * rounding works on the digits a person would read and not on the binary value. Dates are written
 * by one loop over the pattern, which the calendar-date overload reaches by filling in a DateTime.
 * Tax IDs and IBANs share compact_upper, then are split by characters, while offsets into the text
 * are in bytes.
 */
#include "utils/formatters.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/decimal.h"
#include "utils/money.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

// Trimmed, upper case, without spaces and hyphens: the common first step of tax IDs and IBANs.
std::string compact_upper(std::string_view text) {
  std::string result = upper(strip(text));
  // Works on single bytes, which leaves other UTF-8 characters whole: bytes of a multi-byte
  // character never equal a space or hyphen.
  std::erase_if(result, [](char c) { return c == ' ' || c == '-'; });
  return result;
}

// The width is a minimum: 7 at width 2 gives "07", and a longer number is not cut.
void append_number(std::string& out, int value, int width) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (auto digits = end - buffer; digits < width; ++digits) out.push_back('0');
  out.append(buffer, end);
}

}  // namespace

std::string format_currency(double amount, std::string_view symbol) {
  std::string text = format_2dp(amount);
  text.push_back(' ');
  text.append(symbol);
  return text;
}

std::string format_as_entered(double value, int max_decimals) {
  // Decimal::from_double throws for infinities and NaN, so they leave first.
  if (!std::isfinite(value)) return format_fixed(value, 2);
  Decimal entered = Decimal::from_double(value);
  if (entered.exponent() < -max_decimals) {
    // Rounding fills the scale with zeros, 0.005000 at six decimals, and normalize takes them off
    // again. It may also turn 10.000000 into 1E+1, which to_plain writes as "10".
    entered = entered.quantize(-max_decimals, Rounding::half_up).normalize();
  }
  // A plain "0" also drops the minus sign of a small negative value that rounded to zero.
  std::string text = entered.is_zero() ? "0" : entered.to_plain();
  std::size_t point = text.find('.');
  if (point == std::string::npos) {
    point = text.size();
    // Adding the point here makes the count below zero decimals, so "7" becomes "7." and then
    // "7.00".
    text.push_back('.');
  }
  const std::size_t decimals = text.size() - point - 1;
  if (decimals < 2) text.append(2 - decimals, '0');
  return text;
}

std::string format_date(const std::optional<DateTime>& date, std::string_view format) {
  if (!date) return "";
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no directive after it and is copied.
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    const char directive = format[++i];
    switch (directive) {
      case 'd':
        append_number(out, date->day, 2);
        break;
      case 'm':
        append_number(out, date->month, 2);
        break;
      case 'Y':
        append_number(out, date->year, 4);
        break;
      case 'y':
        append_number(out, date->year % 100, 2);
        break;
      case 'H':
        append_number(out, date->hour, 2);
        break;
      case 'M':
        append_number(out, date->minute, 2);
        break;
      case 'S':
        append_number(out, date->second, 2);
        break;
      case 'f':
        append_number(out, date->microsecond, 6);
        break;
      case 'B':
        out.append(ENGLISH_MONTH_NAMES.at(static_cast<std::size_t>(date->month - 1)));
        break;
      case 'b':
        out.append(ENGLISH_MONTH_NAMES.at(static_cast<std::size_t>(date->month - 1)).substr(0, 3));
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(directive);
    }
  }
  return out;
}

std::string format_date(std::chrono::year_month_day date, std::string_view format) {
  DateTime midnight;
  midnight.year = static_cast<int>(date.year());
  midnight.month = static_cast<int>(static_cast<unsigned>(date.month()));
  midnight.day = static_cast<int>(static_cast<unsigned>(date.day()));
  return format_date(std::optional<DateTime>(midnight), format);
}

std::optional<DateTime> parse_date(std::string_view date_str, std::string_view format) {
  return read_date_pattern(strip(date_str), format);
}

std::string format_nif(std::string_view nif) {
  std::string compact = compact_upper(nif);
  // Counts characters, not bytes, so an accented letter counts as one.
  if (char_count(compact) != 9) return compact;
  const std::string body = first_chars(compact, 8);
  // body.size() is a byte offset, so this takes the whole ninth character even when it spans
  // several bytes.
  const std::u32string last = decode_utf8(std::string_view(compact).substr(body.size()));
  if (last.empty() || !u_isalpha(static_cast<UChar32>(last.front()))) return compact;
  return body + "-" + compact.substr(body.size());
}

std::string format_iban(std::string_view iban) {
  const std::string compact = compact_upper(iban);
  std::string_view rest = compact;
  std::string grouped;
  while (!rest.empty()) {
    const std::string group = first_chars(rest, 4);
    if (!grouped.empty()) grouped.push_back(' ');
    grouped += group;
    // Advances by the bytes of the group just taken: "ES12345" gives "ES12", then "345".
    rest.remove_prefix(group.size());
  }
  return grouped;
}

}  // namespace qv::utils
