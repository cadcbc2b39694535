// Display forms of amounts, dates, Spanish tax IDs and IBANs, and dates read back from text.
// Nothing here validates; that is the validators' business.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/datetime.h"

namespace qv::utils {

inline constexpr std::string_view DEFAULT_DATE_FORMAT = "%d/%m/%Y";

// The amount with exactly two decimals and a point, no grouping, then a space and the symbol:
// "1234.50 €", "-0.00 €". The hundredths are those of the exact binary value, ties to even.
std::string format_currency(double amount, std::string_view symbol = "€");

// A unit price or quantity as it was entered: the shortest text that reads back as the value,
// rounded half away from zero to at most `max_decimals` decimals, with at least two and no
// grouping ("10.125", "7.00", "-3.10", "0.005" for 0.004999999999999999 at six). Printed this
// way, quantity x unit price rounded to the cent is the line total shown beside it. "inf",
// "-inf" and "nan" as they stand.
std::string format_as_entered(double value, int max_decimals);

// The value in a strftime-style pattern; none gives the empty text. Directives: %d %m %Y %y
// %H %M %S %f (microseconds, six digits) %b %B (English month names) and %%; any other
// directive is copied as it stands.
std::string format_date(const std::optional<DateTime>& date,
                        std::string_view format = DEFAULT_DATE_FORMAT);
std::string format_date(std::chrono::year_month_day date,
                        std::string_view format = DEFAULT_DATE_FORMAT);

// The text, trimmed, read whole with the pattern (the directives of format_date; %d, %m, %H,
// %M and %S take one or two digits, %Y exactly four, %y two, %f one to six; white space in the
// pattern matches any run of white space; letters match in either case). A date-time without
// offset, fields the pattern lacks at their first value (1900-01-01 00:00); none when the text
// is blank, does not match, names an impossible date or time, or the pattern has a directive
// not listed.
std::optional<DateTime> parse_date(std::string_view date_str,
                                   std::string_view format = DEFAULT_DATE_FORMAT);

// Trimmed, upper case, without spaces and hyphens; nine characters ending in a letter get a
// hyphen before the letter ("12345678-Z"), anything else stays as it is then.
std::string format_nif(std::string_view nif);

// Trimmed, upper case, without spaces and hyphens, in groups of four joined by single spaces.
std::string format_iban(std::string_view iban);

}  // namespace qv::utils
