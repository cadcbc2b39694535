/*
 * Checks Decimal in two ways. The first two tests build one long text of results, run a small
 * Python program over the same inputs with Python's own decimal module, and compare the two texts
 * whole. The remaining tests use fixed tables for parsing limits, exact arithmetic, conversion to
 * double and rounding of extreme exponents. The helpers money and plain put a value in the same
 * form as the Python program prints, so both sides must change together.
 */
#include "utils/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/test_env.h"
#include "utils/pyconv.h"

namespace qv::utils {
namespace {

using qv::testing::run_command;
using qv::testing::write_file;

// A value that quantize refuses becomes "ERR", the word the Python program prints when its own
// quantize raises, so both must refuse the same inputs. Rounding starts from the decimal digits:
// 2.675 gives "2.68".
std::string money(const Decimal& d) {
  try {
    return d.quantize(-2, Rounding::half_up).to_plain();
  } catch (const std::invalid_argument&) {
    return "ERR";
  }
}
std::string plain(const Decimal& d) {
  const std::string text = d.normalize().to_plain();
  // A negative zero loses its sign here because the Python program maps '-0' to '0' in the same
  // column.
  return text == "-0" ? "0" : text;
}

// Runs `program` with Debian's python3 over `input` lines and returns what it printed.
std::string python(const std::string& program, const std::string& input) {
  // The folder must outlive the command; the returned output is built before this local is
  // destroyed.
  qv::testing::TempDir dir;
  write_file(dir.path() / "p.py", program);
  write_file(dir.path() / "in.txt", input);
  return run_command("/usr/bin/python3 '" + (dir.path() / "p.py").string() + "' < '" +
                     (dir.path() / "in.txt").string() + "'")
      .output;
}

TEST(Decimal, AgreesWithPythonDecimalOnDoublesAndTheirRoundings) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.1,
                                2.675,
                                2.345,
                                -2.345,
                                0.005,
                                0.125,
                                1e-07,
                                1.5e-07,
                                1e16,
                                1e22,
                                -0.004,
                                1234567.891,
                                100.005,
                                10.005,
                                0.12 + 0.12,
                                1.0 / 3.0,
                                123456789012345680.0,
                                5e-324,
                                1.7976931348623157e308};
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 gen(20261227);
  std::uniform_real_distribution<double> cents(-100000.0, 100000.0);
  std::uniform_int_distribution<int> scale(-12, 20);
  // The power of ten runs from -16 to 16, so the values fall on both sides of the points where
  // repr switches to exponent notation.
  for (int i = 0; i < 400; ++i) values.push_back(cents(gen) * std::pow(10.0, scale(gen) - 4));
  // Three decimals make half-cent ties common: a value such as 12.345 has to round up to 12.35.
  for (int i = 0; i < 200; ++i) values.push_back(std::round(cents(gen) * 1000.0) / 1000.0);

  std::string input, expected_ours;
  for (const double v : values) {
    const Decimal d = Decimal::from_double(v);
    // Python reads this text back into a float, so float_repr must identify the same double that d
    // was made from.
    input += float_repr(v) + "\n";
    expected_ours += d.to_string() + " " + money(d) + " " + plain(d) + "\n";
  }
  const std::string program =
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "for line in sys.stdin:\n"
      "    d = Decimal(repr(float(line)))\n"
      "    try:\n"
      "        m = format(d.quantize(Decimal('0.01'), rounding=ROUND_HALF_UP), 'f')\n"
      "    except Exception:\n"
      "        m = 'ERR'\n"
      "    p = format(d.normalize(), 'f')\n"
      "    print(str(d), m, '0' if p in ('-0', '') else p)\n";
  EXPECT_EQ(expected_ours, python(program, input));
}

TEST(Decimal, ArithmeticAgreesWithPythonsDefaultContext) {
  // The texts mix scales, signs, zeros written in two ways and numbers long enough to make results
  // round at the context's precision.
  const std::vector<std::string> texts = {"106.00", "21",
                                          "0.21",   "-2.5",
                                          "3",      "7",
                                          "1E+1",   "0.000",
                                          "-0",     "12345678901234567890.123456789",
                                          "1.10",   "100",
                                          "0.01",   "9999999999999999999999999999"};
  std::string input, ours;
  for (const auto& a : texts) {
    // Every ordered pair is taken, so subtraction, division and comparison are tried both ways
    // round.
    for (const auto& b : texts) {
      const Decimal x = *Decimal::parse(a), y = *Decimal::parse(b);
      input += a + " " + b + "\n";
      // The last column packs the comparison: 1 for equal, -2 for less, 0 for greater. So "0.000"
      // against "-0" gives 1, and "21" against "106.00" gives -2. A zero divisor prints "-" on
      // both sides, as the division would throw.
      ours += (x + y).to_string() + " " + (x - y).to_string() + " " + (x * y).to_string() + " " +
              (y.is_zero() ? std::string("-") : (x / y).to_string()) + " " +
              std::to_string(static_cast<int>((x <=> y) == 0) - 2 * static_cast<int>(x < y)) + "\n";
    }
  }
  const std::string program =
      "import sys\n"
      "from decimal import Decimal\n"
      "for line in sys.stdin:\n"
      "    a, b = map(Decimal, line.split())\n"
      "    q = '-' if b == 0 else str(a / b)\n"
      "    c = 1 if a == b else (-2 if a < b else 0)\n"
      "    print(a + b, a - b, a * b, q, c)\n";
  EXPECT_EQ(ours, python(program, input));
}

TEST(Decimal, ParsesLiteralsOnlyAndKeepsTheirScale) {
  EXPECT_EQ(Decimal::parse(" 106.00 ")->to_string(), "106.00");
  EXPECT_EQ(Decimal::parse("1_000.5")->to_string(), "1000.5");
  // The digit 5 has exponent -1 from the point and -3 from the suffix, together -4, hence 0.0005.
  EXPECT_EQ(Decimal::parse("-.5e-3")->to_string(), "-0.0005");
  EXPECT_EQ(Decimal::parse("1e+5")->to_string(), "1E+5");
  EXPECT_EQ(Decimal::parse("1E-5")->to_string(), "0.00001");
  // An exponent has one sign at most: "1e+-5" once read as 1E-5.
  for (const char* bad : {"1,5", "abc", "", "1e", "--1", "inf", "NaN", "1.2.3", "1__0", "_1",
                          "1e+-5", "1e-+5", "1e--5", "1e++5", "1e+", "1e-", "1e 5"}) {
    EXPECT_FALSE(Decimal::parse(bad)) << bad;
  }
  EXPECT_THROW(Decimal::from_double(std::nan("")), std::invalid_argument);
  EXPECT_THROW(Decimal(1) / Decimal(0), std::domain_error);
  // The smallest int64_t has no positive counterpart in its own type, so its magnitude cannot be
  // taken by plain negation.
  EXPECT_EQ(Decimal(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(money(Decimal::from_double(-0.004)), "-0.00");
  EXPECT_DOUBLE_EQ(Decimal::parse("2.50E-7")->to_double(), 2.5e-7);
}

TEST(Decimal, ReadsOnlyBoundedDigitsAndExponents) {
  const std::string many_digits(10000, '7');
  const std::string longest(Decimal::MAX_DIGITS, '9');
  struct Case {
    std::string text;
    bool read;
  };
  // The exponent limit applies after the point is moved behind the last digit: 1.5E+351 is
  // 15E+350. It holds for a zero too, so "0e999999999" is refused. Trailing zeros count as digits,
  // which is why one zero after the longest number is too much.
  const std::vector<Case> cases = {
      {"1E+400", false},
      {"1e-400", false},
      {"1e999999999", false},
      {"-9e-999999999", false},
      {"0e999999999", false},
      {"1e99999999999999999999", false},
      {many_digits, false},
      {"0." + many_digits, false},
      {longest + "0", false},
      {longest, true},
      // Leading zeros are not counted, so what to_string writes of a read number reads back.
      {"." + longest, true},
      {"-000" + longest + "E-3", true},
      {"0.000" + longest, true},
      {"0.000" + longest + "1", false},
      {"000", true},
      {"1E+350", true},
      {"1E-350", true},
      {"1.5E+351", true},  // the last digit's exponent is 350
      {"4.9406564584124654E-324", true},
      {"1.7976931348623157E+308", true},
  };
  for (const Case& c : cases) {
    const std::optional<Decimal> read = Decimal::parse(c.text);
    EXPECT_EQ(read.has_value(), c.read) << c.text.substr(0, 40);
    // to_cents has to refuse whatever parse refuses. The check of read in the other branch avoids
    // dereferencing an empty result after a failed expectation.
    if (!c.read) {
      EXPECT_FALSE(to_cents(c.text)) << c.text.substr(0, 40);
    } else if (read) {
      const std::optional<Decimal> again = Decimal::parse(read->to_string());
      EXPECT_TRUE(again && *again == *read) << read->to_string();
    }
  }
  EXPECT_EQ(Decimal::from_double(5e-324).to_string(), "5E-324");
}

TEST(Decimal, ExactProductsAndSumsKeepEveryDigit) {
  struct Case {
    const char* a;
    const char* b;
    const char* product;  // exact
    const char* rounded;  // operator*: to 28 digits
    const char* sum;      // exact
  };
  // The first two rows show why exact results matter. The exact product 0.00499... lies below half
  // a cent, while its 28-digit form is exactly 0.005 and would round up to 0.01. The third row's
  // sum needs 40 digits on each side of the point.
  const Case cases[] = {
      {"1.0000000000000002", "0.004999999999999999", "0.0049999999999999999999999999999998",
       "0.005000000000000000000000000000", "1.005000000000000199"},
      {"38.1461606825602", "9.64015757863995", "367.734999999999999999999999990",
       "367.7350000000000000000000000", "47.78631826120015"},
      {"-1E+40", "1E-40", "-1", "-1",
       "-9999999999999999999999999999999999999999.9999999999999999999999999999999999999999"},
      {"2.50", "-2.5", "-6.250", "-6.250", "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    const Decimal a = *Decimal::parse(c.a), b = *Decimal::parse(c.b);
    EXPECT_EQ(Decimal::exact_product(a, b).to_plain(), c.product);
    EXPECT_EQ((a * b).to_string(), c.rounded);
    EXPECT_EQ(Decimal::exact_sum(a, b).to_plain(), c.sum);
  }
}

TEST(Decimal, ToDoubleGivesAnInfinityOrAZeroBeyondTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // The third text lies past the halfway point above the largest double, so it becomes infinite;
  // 1E-330 is below half the smallest subnormal, so it becomes zero.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1E+309", inf},
      {"-1E+309", -inf},
      {"1.7976931348623159E+308", inf},
      {"1.7976931348623157E+308", std::numeric_limits<double>::max()},
      {"5E-324", std::numeric_limits<double>::denorm_min()},
      {"1E-330", 0.0},
      {"-1E-330", -0.0},
  };
  for (const auto& c : cases) {
    const double value = Decimal::parse(c.text)->to_double();
    EXPECT_EQ(value, c.value) << c.text;
    // Equality treats 0.0 and -0.0 as the same, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
  }
}

TEST(Decimal, QuantizeJudgesHugeExponentsBeforeScaling) {
  // A product's exponent is past what parse reads; neither builds its power of ten.
  const Decimal big = *Decimal::parse("1E+350");
  const Decimal tiny = *Decimal::parse("-9E-350");
  // The product's exponent is 700; writing it with two decimals would take over 700 digits, so it
  // is refused.
  EXPECT_THROW((big * big).quantize(-2, Rounding::half_up), std::invalid_argument);
  for (const auto rounding : {Rounding::half_up, Rounding::half_even, Rounding::down}) {
    // The product is -81E-700, far below half a cent, so each mode gives zero and keeps the minus
    // sign.
    EXPECT_EQ((tiny * -tiny).quantize(-2, rounding).to_string(), "-0.00");
  }
  // A zero has no digits to scale, so its large exponent is no reason to refuse it.
  EXPECT_EQ((Decimal(0) * big).quantize(-2, Rounding::half_up).to_string(), "0.00");
  EXPECT_EQ(Decimal::parse("5e-3")->quantize(-2, Rounding::half_up).to_string(), "0.01");
}

}  // namespace
}  // namespace qv::utils
