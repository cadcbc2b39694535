/*
 * Checks the conversions that imitate Python's float(), int(), str(), repr() and truth test, on
 * text and on JSON values. Some tests compare with fixed tables; the others send their inputs as
 * hexadecimal arguments to /usr/bin/python3 and compare its printed words or lines in the same
 * order. The two sides are matched by position alone, so a script has to print the same number of
 * words for each input, refused ones included.
 */
#include "utils/pyconv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"
#include "utils/money.h"

namespace qv::utils {
namespace {

// Bytes as hexadecimal digits, to hand any text to a Python script as one argument.
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // As a signed char, a byte from 0x80 up would be negative and b >> 4 would index before the
  // table.
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// What Python prints for each text: `body` runs once per text, which it finds in `t`.
std::istringstream python_lines(const std::vector<std::string>& texts, const std::string& body) {
  // The script sits between single quotes in the shell, so `body` must hold none, and each of its
  // lines starts with a blank to stay inside the loop. Texts must be valid UTF-8 for decode(), and
  // not empty: an empty one leaves no argument, and the later answers would move up by one.
  std::ostringstream script;
  script << "/usr/bin/python3 -c 'import math,sys\nfor h in sys.argv[1:]:\n"
            " t = bytes.fromhex(h).decode()\n"
         << body << "'";
  for (const std::string& text : texts) script << ' ' << hex(text);
  auto result = qv::testing::run_command(script.str());
  // EXPECT rather than ASSERT, which cannot return from a function that gives a value.
  EXPECT_EQ(result.status, 0);
  return std::istringstream(result.output);
}

TEST(ParseFloat, ReadsNumbersAsTheReferenceFloatDoes) {
  // Underscores pass only singly between digits, and a comma is no decimal point. The two ends of
  // the range differ: 1e-400 underflows to an accepted 0.0, while 1e400 overflows and is refused.
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"1", 1.0},
      {" 2.5 ", 2.5},
      {"-0.125", -0.125},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1_000.5", 1000.5},
      {"\t7\n", 7.0},
      {"\u00a012\u2003", 12.0},
      {"1e-400", 0.0},
      {"0.0", 0.0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"abc", std::nullopt},
      {"1,5", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      // Non-finite values never pass.
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e309", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_float(c.text), c.expected) << "'" << c.text << "'";
  }
}

// Asked for them, the non-finite numbers read as float() reads them: the words in any case, an
// overflow as infinity, the sign of "-nan" kept; '%.2f' and str() print them as Python does.
TEST(ParseFloat, AcceptingNonFiniteAgreesWithPython) {
  // Digits of other scripts count as digits: U+0661 e U+0663 is 1e3, and the fullwidth 1e309
  // overflows to infinity like the ASCII one.
  const std::vector<std::string> texts = {"inf",
                                          "-inf",
                                          "+Infinity",
                                          "iNF",
                                          "nan",
                                          "-nan",
                                          "+NaN",
                                          " -nan\n",
                                          "1e308",
                                          "1e309",
                                          "-1e400",
                                          "-1e-400",
                                          "-0",
                                          "\u0661e\u0663",
                                          "\uff11e\uff13\uff10\uff19",
                                          "\u00a0inf ",
                                          "infin",
                                          "-.inf",
                                          "in_f",
                                          "nan(1)",
                                          "--inf",
                                          "infinity_",
                                          "\uff49\uff4e\uff46",
                                          "1e3",
                                          "inf e1"};
  // A refused text prints three dashes, as many words as a number does. Python prints no sign for
  // a NaN, so copysign brings it out as a third word.
  std::istringstream lines =
      python_lines(texts,
                   " try: f = float(t)\n except ValueError: print(\"- - -\"); continue\n"
                   " print(repr(f), \"%.2f\" % f, int(math.copysign(1, f)))");
  for (const std::string& text : texts) {
    std::string repr, fixed, sign;
    ASSERT_TRUE(lines >> repr >> fixed >> sign);
    SCOPED_TRACE(text);
    const std::optional<double> value = parse_float(text, NonFinite::accept);
    ASSERT_EQ(value.has_value(), repr != "-");
    if (!value) continue;
    // Values are compared through their text because a NaN equals nothing, itself included.
    EXPECT_EQ(float_repr(*value), repr);
    EXPECT_EQ(format_2dp(*value), fixed);
    EXPECT_EQ(std::signbit(*value) ? "-1" : "1", sign);
    // The default mode must give the same number when it is finite and nothing otherwise.
    EXPECT_EQ(parse_float(text), std::isfinite(*value) ? value : std::nullopt);
  }
}

TEST(ParseInt, ReadsWholeNumbersOnly) {
  // 1e3 is whole in value but not written as an integer, so it is refused. The last case has 20
  // digits and does not fit int64_t, whose largest value is 9223372036854775807.
  const struct {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"12", 12},
      {" -7 ", -7},
      {"+3", 3},
      {"007", 7},
      {"1_000", 1000},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.text), c.expected) << "'" << c.text << "'";
  }
}

// Unicode digits and white space as Python's float() and int() read them, asked of Python
// itself; the information separators U+001C-U+001F are white space to str.strip() only.
TEST(ParseNumbers, AgreeWithPythonOnUnicodeText) {
  // Some literals are split because a \x escape takes in every hexadecimal digit after it: "\x1c1"
  // would be one escape, not a separator and a 1.
  const std::vector<std::string> texts = {
      "\x1c"
      "1",
      "1\x1f",
      "\x1d\x1e",
      " 1\x1c ",
      "\u0661\u0662\u0663",
      "\uff11\uff12",
      "1_\u0662",
      "\u0661.5e\u0662",
      "\U0001D7CE",
      "\u00b2",
      "\u0e51",
      "\uff11e\uff15",
      "\u0085 1",
      "- 1",
      "\u2007 1\u3000",
      "\v3\f",
      "\u0663\u066b5",
      "\u200b"
      "1",
      "\u0969\u0966",
      "-\u0661_\u0660",
      "\u00a0",
      "\u2028"
      "4\u2029"};
  // Both conversions are tried on each text and give one word each, a dash for a refusal. U+0661
  // .5e U+0662 prints "150.0 -": a float, but no integer.
  std::istringstream lines =
      python_lines(texts,
                   " r = []\n for f in (float, int):\n"
                   "  try: r.append(repr(f(t)))\n  except ValueError: r.append(\"-\")\n"
                   " print(\" \".join(r))");
  for (const std::string& text : texts) {
    std::string as_float, as_int;
    ASSERT_TRUE(lines >> as_float >> as_int);
    SCOPED_TRACE(text);
    const std::optional<double> f = parse_float(text);
    EXPECT_EQ(f ? float_repr(*f) : "-", as_float);
    const std::optional<int64_t> i = parse_int(text);
    EXPECT_EQ(i ? std::to_string(*i) : "-", as_int);
  }
  // Invalid UTF-8 is checked without Python, since decode() in the script would raise on it.
  EXPECT_EQ(parse_float("1\xff"), std::nullopt);
  EXPECT_EQ(parse_int("\xd9\xa1\xd9"), std::nullopt);  // a digit, then a cut sequence
}

TEST(DynamicReadings, ConvertLooseValues) {
  EXPECT_EQ(to_float(json(true)), 1.0);
  EXPECT_EQ(to_float(json(3)), 3.0);
  EXPECT_EQ(to_float(json("4.5")), 4.5);
  EXPECT_EQ(to_float(json(nullptr)), std::nullopt);
  EXPECT_EQ(to_float(json::array()), std::nullopt);
  EXPECT_EQ(to_float(json(std::nan(""))), std::nullopt);
  EXPECT_EQ(to_float(json(INFINITY)), std::nullopt);

  // Numbers are cut toward zero, so -2.9 gives -2 and not -3. Text must already be an integer:
  // "1.5" is refused although the number 2.9 is taken. 1e300 is beyond int64_t, where a plain cast
  // would be undefined.
  EXPECT_EQ(to_int(json(2.9)), 2);
  EXPECT_EQ(to_int(json(-2.9)), -2);
  EXPECT_EQ(to_int(json(false)), 0);
  EXPECT_EQ(to_int(json("15")), 15);
  EXPECT_EQ(to_int(json("1.5")), std::nullopt);
  EXPECT_EQ(to_int(json(1e300)), std::nullopt);
}

TEST(Truthy, FollowsTheReferenceRules) {
  for (const json& falsy :
       {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
    EXPECT_FALSE(truthy(falsy)) << falsy.dump();
  }
  // Text is judged by its length, not its meaning, so "0" and "False" are true. A container is
  // true once it holds an element, even a 0 or a null.
  for (const json& yes : {json(true), json(-1), json(0.1), json("0"), json("False"),
                          json::array({0}), json::object({{"a", nullptr}})}) {
    EXPECT_TRUE(truthy(yes)) << yes.dump();
  }
}

TEST(ToStr, PrintsScalarsAsTheReferenceStrDoes) {
  EXPECT_EQ(to_str(json("text")), "text");
  EXPECT_EQ(to_str(json(nullptr)), "None");
  EXPECT_EQ(to_str(json(true)), "True");
  EXPECT_EQ(to_str(json(-12)), "-12");
  // A whole float keeps its ".0", which tells it from an integer.
  EXPECT_EQ(to_str(json(2.0)), "2.0");
  EXPECT_EQ(to_str(json(0.1)), "0.1");
}

// The text of a float must match the reference repr for every kind of magnitude.
TEST(FloatRepr, MatchesPythonRepr) {
  // Python's repr changes to an exponent at 1e16 and below 1e-4, so both sides of each switch are
  // here: 1e15 prints as 1000000000000000.0 and 1e16 as 1e+16, 1e-4 as 0.0001 and 1e-5 as 1e-05.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                1e16,
                                1e15,
                                123456789012345678.0,
                                1e-4,
                                1e-5,
                                1.5e-5,
                                2.675,
                                1e22,
                                5e-324,
                                1.7976931348623157e308,
                                -12.5,
                                100.0,
                                0.30000000000000004};
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300; ++i) {
    // Random bits reach magnitudes of every kind; patterns that form an infinity or a NaN are
    // dropped. The second value of each round is an amount with two decimals, from 0.00 to
    // 9999.99.
    uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
    values.push_back(static_cast<double>(rng() % 1000000) / 100.0);
  }
  std::ostringstream script;
  script << "/usr/bin/python3 -c 'import struct,sys\nfor h in sys.argv[1:]: "
            "print(repr(struct.unpack(\"<d\", bytes.fromhex(h))[0]))'";
  std::string expected_args;
  // The eight bytes are passed instead of a decimal text, so no rounding comes between the two
  // sides. "<d" reads them as little-endian, which the machine's own order must match.
  for (double value : values) {
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    script << ' ' << hex(std::string_view(bytes, 8));
  }
  auto result = qv::testing::run_command(script.str());
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  for (double value : values) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(float_repr(value), line);
  }
}

}  // namespace
}  // namespace qv::utils
