#include "utils/money.h"

#include <gtest/gtest.h>

#include <cmath>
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
