/*
 * Feeds tables of inputs to the text formatters and the date parser, and compares each result with
 * the exact expected text or value. Two rounding rules stand side by side and must not be mixed:
 * format_currency rounds the binary value of the double, while format_as_entered rounds the
 * decimal digits as written. Likewise, format_date copies a directive it does not know, whereas
 * parse_date rejects the pattern.
 */
#include "utils/formatters.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace qv::utils {
namespace {

// The time defaults to midnight and the last member stays empty, so a parsed result has to leave
// that member empty as well to compare equal.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return DateTime{y, mo, d, h, mi, s, us, std::nullopt};
}

TEST(FormattersTest, FormatCurrency) {
  // A small negative amount keeps its sign as "-0.00", unlike in format_as_entered.
  const struct {
    double amount;
    const char* symbol;
    const char* expected;
  } cases[] = {
      {1234.5, "€", "1234.50 €"}, {-3.456, "€", "-3.46 €"},
      {0, "€", "0.00 €"},         {12, "$", "12.00 $"},
      {0.125, "€", "0.12 €"},                              // exact tie: to even
      {0.375, "€", "0.38 €"},     {2.675, "€", "2.67 €"},  // the nearest double lies below 2.675
      {-0.001, "€", "-0.00 €"},   {1234567.891, "£", "1234567.89 £"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_currency(c.amount, c.symbol), c.expected);
  EXPECT_EQ(format_currency(7.1), "7.10 €");
}

TEST(FormattersTest, FormatAsEnteredPrintsTheWrittenDecimals) {
  // At least two decimals are printed and at most max_decimals; further zeros are dropped. So 5
  // gives "5.00", and 0.004999999999999999 rounds at six decimals to 0.005000, printed as "0.005".
  const struct {
    double value;
    int max_decimals;
    const char* expected;
  } cases[] = {
      {10.125, 6, "10.125"},  // two decimals would print 10.12 beside a line of 10.13
      {12.663, 6, "12.663"},
      {5, 6, "5.00"},
      {0.5, 6, "0.50"},
      {-3.1, 6, "-3.10"},
      {1.23456, 6, "1.23456"},
      {302.76, 6, "302.76"},
      {5.396, 6, "5.396"},
      {0.123456, 6, "0.123456"},
      {1234567.125, 6, "1234567.125"},
      {1e15, 6, "1000000000000000.00"},
      // Beyond the kept decimals: the written text rounded half away from zero, where the
      // binary value of 2.0000005 lies below the half.
      {2.0000005, 6, "2.000001"},
      {-2.0000005, 6, "-2.000001"},
      {0.004999999999999999, 6, "0.005"},
      {0.1234567, 6, "0.123457"},
      {1.005, 2, "1.01"},
      {-1e-9, 6, "0.00"},  // never "-0.00"
      {-0.0, 6, "0.00"},
      {1e-7, 6, "0.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_as_entered(c.value, c.max_decimals), c.expected) << c.value;
  }
  // Neither value has decimals to pad, so the two-decimal minimum does not apply.
  EXPECT_EQ(format_as_entered(std::numeric_limits<double>::infinity(), 6), "inf");
  EXPECT_EQ(format_as_entered(std::numeric_limits<double>::quiet_NaN(), 6), "nan");
}

TEST(FormattersTest, FormatDate) {
  EXPECT_EQ(format_date(std::nullopt), "");
  EXPECT_EQ(format_date(at(2025, 3, 5)), "05/03/2025");
  EXPECT_EQ(format_date(std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::March,
                                                    std::chrono::day{5}}),
            "05/03/2025");
  // Single-digit parts show that each directive pads with zeros, with %f filled to six digits.
  const DateTime dt = at(2025, 3, 5, 7, 8, 9, 42);
  // An unknown directive and a lone percent sign at the end come out unchanged.
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S.%f", "2025-03-05 07:08:09.000042"},
      {"%d %b %Y", "05 Mar 2025"},
      {"%B %y", "March 25"},
      {"100%% %d", "100% 05"},
      {"%q%", "%q%"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(dt, c.format), c.expected) << c.format;
}

TEST(FormattersTest, ParseDate) {
  // The whole text must match after outer white space, no-break spaces included, is trimmed.
  // Fields absent from the pattern come from 1900-01-01, and two-digit years turn at 69. For
  // "1112025", day 11 and month 12 leave only "025" for the year, so the month is cut back to 1
  // and the year reads 2025. A short %f is a fraction: "5" means 500000 microseconds.
  const struct {
    const char* text;
    const char* format;
    std::optional<DateTime> expected;
  } cases[] = {
      {"05/03/2025", "%d/%m/%Y", at(2025, 3, 5)},
      {"5/3/2025", "%d/%m/%Y", at(2025, 3, 5)},
      {" \t05/03/2025\u00a0 ", "%d/%m/%Y", at(2025, 3, 5)},
      {"29/02/2024", "%d/%m/%Y", at(2024, 2, 29)},
      {"05/03/25", "%d/%m/%Y", std::nullopt},
      {"31/02/2025", "%d/%m/%Y", std::nullopt},
      {"29/02/2025", "%d/%m/%Y", std::nullopt},
      {"05-03-2025", "%d/%m/%Y", std::nullopt},
      {"05/03/2025 10:00", "%d/%m/%Y", std::nullopt},
      {"00/03/2025", "%d/%m/%Y", std::nullopt},
      {"05/13/2025", "%d/%m/%Y", std::nullopt},
      {"", "%d/%m/%Y", std::nullopt},
      {"   ", "%d/%m/%Y", std::nullopt},
      // Other patterns.
      {"2025-03-05T10:07:09.5", "%Y-%m-%dT%H:%M:%S.%f", at(2025, 3, 5, 10, 7, 9, 500000)},
      {"2025-03-05t10:07", "%Y-%m-%dT%H:%M", at(2025, 3, 5, 10, 7)},
      {"05   03\t2025", "%d %m %Y", at(2025, 3, 5)},
      {"5 march 2025", "%d %B %Y", at(2025, 3, 5)},
      {"05MAY2025", "%d%b%Y", at(2025, 5, 5)},
      {"1112025", "%d%m%Y", at(2025, 1, 11)},  // needs backtracking: 11, 1, 2025
      {"05/03/69", "%d/%m/%y", at(1969, 3, 5)},
      {"05/03/68", "%d/%m/%y", at(2068, 3, 5)},
      {"10:07", "%H:%M", at(1900, 1, 1, 10, 7)},
      {"24:00", "%H:%M", std::nullopt},
      {"12:60", "%H:%M", std::nullopt},
      {"12:30:60", "%H:%M:%S", std::nullopt},
      {"100%", "100%%", at(1900, 1, 1)},
      {"05/03/2025", "%d/%m/%Y %q", std::nullopt},
      {"05/03/2025", "%d/%m/%Y%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date(c.text, c.format), c.expected) << '"' << c.text << "\" " << c.format;
  }
  // With no pattern given, day/month/year is used.
  EXPECT_EQ(parse_date("05/03/2025"), at(2025, 3, 5));
}

TEST(FormattersTest, FormatNif) {
  // Spaces and hyphens are removed and letters raised before the length is judged. Nine characters
  // ending in a letter get a hyphen before that letter; nine ending in a digit, as "B12345678", do
  // not. Length is in characters, so the two-byte "ñ" counts once.
  const struct {
    const char* nif;
    const char* expected;
  } cases[] = {
      {"12345678z", "12345678-Z"},
      {"  12 345 678-Z  ", "12345678-Z"},
      {"x1234567l", "X1234567-L"},
      {"b-1234567-8", "B12345678"},
      {"1234567", "1234567"},
      {"12345678ñ", "12345678-Ñ"},  // nine characters, ten bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_nif(c.nif), c.expected) << c.nif;
}

TEST(FormattersTest, FormatIban) {
  // Old separators go first, then groups of four are formed, with no space after a full last
  // group. The "\xff" literals are split because a hex escape would otherwise swallow the digits
  // after it.
  const struct {
    const char* iban;
    const char* expected;
  } cases[] = {
      {" es12 3456-7890 1234 5678 9012 ", "ES12 3456 7890 1234 5678 9012"},
      {"ES123", "ES12 3"},
      {"ES12", "ES12"},
      {"es\xff"
       "12",
       "ES\xff"
       "1 2"},  // a stray byte counts as one character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iban(c.iban), c.expected) << c.iban;
}

}  // namespace
}  // namespace qv::utils
