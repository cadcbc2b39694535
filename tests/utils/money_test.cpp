#include "utils/money.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "support/test_env.h"
#include "utils/pyconv.h"

namespace qv::utils {
namespace {

TEST(Round2, RoundsTheBinaryValueTiesToEven) {
  const struct {
    double value;
    double expected;
  } cases[] = {
      {0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {1.005, 1.0},    {-0.125, -0.12},
      {1.115, 1.11}, {10.0, 10.0},  {0.0, 0.0},    {12.345, 12.35}, {-2.675, -2.67},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round2(c.value), c.expected) << float_repr(c.value);
  }
}

// The rule round_to keeps: the value's exact binary expansion rounded to `ndigits` decimals as
// text, ties to even, read back as the nearest double.
double round_by_text(double value, int ndigits) {
  char buffer[400];
  const auto printed =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, ndigits);
  double read = 0;
  std::from_chars(buffer, printed.ptr, read);
  return read;
}

// The same bits as the text rule, -0.0 kept, for every magnitude: half-cent ties written in
// decimal and exact binary ties, values at the edge where the arithmetic gives way to the text,
// subnormals and the largest doubles; NaN and infinities come back as they are.
TEST(Round2, GivesTheBitsOfTheCorrectlyRoundedText) {
  std::vector<double> values = {0.125,
                                0.375,
                                2.675,
                                1.005,
                                0.005,
                                0.015,
                                0.045,
                                1.115,
                                -0.125,
                                -2.675,
                                -0.005,
                                -0.004,
                                -0.0,
                                0.0,
                                0.5,
                                -0.5,
                                2.5,
                                1e16,
                                1e16 + 2,
                                1.5e17,
                                4503599627370.495,
                                45035996273704.955,
                                45035996273704.96,
                                0x1p52 / 100,
                                std::nextafter(0x1p52 / 100, 0.0),
                                1e-310,
                                -5e-324,
                                1e300,
                                -1e308,
                                123456789.125,
                                9007199254740993.0 / 100,
                                0.285,
                                1.255,
                                10.005,
                                1e-3,
                                99999999999.995};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns over every exponent, and amounts with three decimals (written ties).
    uint64_t bits = rng();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 200000001) - 100000000) /
                     1000.0);
  }
  for (double value : values) {
    for (int ndigits : {0, 1, 2, 3, 6, 22, 23}) {
      const double ours = round_to(value, ndigits);
      const double text = round_by_text(value, ndigits);
      EXPECT_TRUE(ours == text && std::signbit(ours) == std::signbit(text))
          << float_repr(value) << " to " << ndigits << ": " << float_repr(ours) << " against "
          << float_repr(text);
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round2(inf), inf);
  EXPECT_EQ(round2(-inf), -inf);
  EXPECT_TRUE(std::isnan(round2(std::nan(""))));
}

TEST(CentsHalfUp, RoundsTheShortestDecimalTextHalfAwayFromZero) {
  const struct {
    double value;
    int64_t cents;
  } cases[] = {
      {2.675, 268}, {1.005, 101}, {-0.125, -13}, {0.125, 13},     {12.0, 1200},
      {0.004, 0},   {0.005, 1},   {1e-7, 0},     {99.999, 10000}, {1234567.891, 123456789},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cents_half_up(c.value), c.cents) << float_repr(c.value);
  }
  EXPECT_THROW(cents_half_up(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(Format2dp, PrintsTwoDecimalsWithAPoint) {
  EXPECT_EQ(format_2dp(12.35), "12.35");
  EXPECT_EQ(format_2dp(123.45), "123.45");
  EXPECT_EQ(format_2dp(-0.5), "-0.50");
  EXPECT_EQ(format_2dp(0.125), "0.12");
  EXPECT_EQ(format_2dp(1e6), "1000000.00");
  // Non-finite values as '%.2f' prints them: a NaN with its sign bit set (what inf - inf gives
  // on x86-64) is "nan" too.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_2dp(std::copysign(std::nan(""), -1.0)), "nan");
  EXPECT_EQ(format_fixed(std::copysign(std::nan(""), -1.0), 4), "nan");
  EXPECT_EQ(format_2dp(inf), "inf");
  EXPECT_EQ(format_2dp(-inf), "-inf");
}

// round(x, 2), '%.2f' % x and Decimal half-up cents agree with the reference on many values.
TEST(MoneyRounding, AgreesWithPythonOnRandomAmounts) {
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (int i = 0; i < 400; ++i) {
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000.0);
  }
  std::ostringstream script;
  script << "/usr/bin/python3 -c 'import sys\nfrom decimal import Decimal, ROUND_HALF_UP\n"
            "for a in sys.argv[1:]:\n x=float(a)\n"
            " c=int((Decimal(repr(x))*100).quantize(Decimal(1), rounding=ROUND_HALF_UP))\n"
            " print(repr(round(x,2)), \"%.2f\" % x, c)'";
  for (double value : values) script << ' ' << float_repr(value);
  auto result = qv::testing::run_command(script.str());
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  for (double value : values) {
    std::string rounded, fixed;
    int64_t cents = 0;
    lines >> rounded >> fixed >> cents;
    EXPECT_EQ(float_repr(round2(value)), rounded) << float_repr(value);
    EXPECT_EQ(format_2dp(value), fixed) << float_repr(value);
    EXPECT_EQ(cents_half_up(value), cents) << float_repr(value);
  }
}

TEST(NeumaierSum, KeepsTheErrorsOfEachAddition) {
  EXPECT_EQ(neumaier_sum(std::vector<double>(10, 0.1)), 1.0);  // a plain loop gives 0.999...
  EXPECT_EQ(neumaier_sum({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(neumaier_sum({}), 0.0);
}

}  // namespace
}  // namespace qv::utils
