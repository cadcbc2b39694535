/*
 * Checks how JSON values become amounts and percentages, through tables that pair an input with
 * its expected fault and number. Values are JSON so that one table can mix numbers, strings,
 * booleans, null and objects. The first test reads each row twice, with the default decimal mark
 * and with the point alone; the second covers the percent reader, which also takes a trailing
 * sign.
 */
#include "utils/amount_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::utils {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(AmountInput, ReadsEachGivenNumberOnceWithinItsBoundsAndDecimals) {
  // Rows near a limit come in pairs. 999999999999.99 passes and 1e12 is out of range; 0.005 passes
  // as it still rounds up to a cent, while 0.004 would round to 0.00 and is too small. A faulty
  // row may still carry a number: 1e12 and 0.004 come back as read, 1e309 as infinity, and
  // unreadable input as 0.
  const struct {
    json value;
    NumberFault fault;
    double number;
    NumberFault point_only;  // the fault where a comma is no decimal point
  } cases[] = {
      {12.5, NumberFault::none, 12.5, NumberFault::none},
      {"12.50", NumberFault::none, 12.5, NumberFault::none},
      {" 12,50 ", NumberFault::none, 12.5, NumberFault::unreadable},
      {7, NumberFault::none, 7, NumberFault::none},
      {-0.0, NumberFault::none, 0, NumberFault::none},
      {"1_000", NumberFault::none, 1000, NumberFault::none},
      // Digits of other scripts and their spaces, as float() reads them.
      {"\u0661\u0662\u00a0", NumberFault::none, 12, NumberFault::none},
      // float() drops ASCII white space around a number, but not the separators U+001C to U+001F.
      {"\v5\f", NumberFault::none, 5, NumberFault::none},
      {"\x1c"
       "5",
       NumberFault::unreadable, 0, NumberFault::unreadable},
      {"5\x1f", NumberFault::unreadable, 0, NumberFault::unreadable},
      // Beyond a double: once read as 0 and then thrown at by the cent rounding.
      {"1e309", NumberFault::out_of_range, INF, NumberFault::out_of_range},
      {"-1E+309", NumberFault::out_of_range, -INF, NumberFault::out_of_range},
      {1e12, NumberFault::out_of_range, 1e12, NumberFault::out_of_range},
      {"999999999999.99", NumberFault::none, 999999999999.99, NumberFault::none},
      {1e-30, NumberFault::too_small, 1e-30, NumberFault::too_small},
      {"0.004", NumberFault::too_small, 0.004, NumberFault::too_small},
      {"0.005", NumberFault::none, 0.005, NumberFault::none},
      {"1e+-5", NumberFault::unreadable, 0, NumberFault::unreadable},
      {"1E+400", NumberFault::unreadable, 0, NumberFault::unreadable},
      {"inf", NumberFault::unreadable, 0, NumberFault::unreadable},
      {"NaN", NumberFault::unreadable, 0, NumberFault::unreadable},
      {"0x10", NumberFault::unreadable, 0, NumberFault::unreadable},
      {"10%", NumberFault::unreadable, 0, NumberFault::unreadable},
      {true, NumberFault::unreadable, 0, NumberFault::unreadable},
      {nullptr, NumberFault::unreadable, 0, NumberFault::unreadable},
      {json::object(), NumberFault::unreadable, 0, NumberFault::unreadable},
  };
  for (const auto& c : cases) {
    // Names the input in the failure message of the checks below, which all share these lines.
    SCOPED_TRACE(c.value.dump());
    const GivenNumber read = read_given_number(c.value, MONEY_DECIMALS);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.value, c.number);
    // EXPECT_EQ cannot tell -0.0 from 0, since they compare equal, so the sign bit is checked
    // apart. The -0.0 row needs this.
    EXPECT_FALSE(std::signbit(read.value) && read.value == 0);
    // Only the fault is compared here: " 12,50 " reads as 12.5 above but is unreadable when the
    // point is the sole mark.
    EXPECT_EQ(read_given_number(c.value, MONEY_DECIMALS, DecimalMark::point).fault, c.point_only);
  }
  // The decimals are the kind's: a price keeps six.
  EXPECT_EQ(read_given_number("0.004", PRICE_DECIMALS).fault, NumberFault::none);
  // Six decimals end at 0.000001, so 0.0000004 is under half of the last place and would round to
  // zero.
  EXPECT_EQ(read_given_number("0.0000004", PRICE_DECIMALS).fault, NumberFault::too_small);
}

// The sign is optional and may follow a space, but needs a number before it: "%" alone is
// unreadable. The result stays in percent units, so "10%" gives 10, not 0.1. The limits hold with
// the sign too, as the "1e309%" and "0.001%" rows show.
TEST(AmountInput, APercentMayCarryItsSign) {
  const struct {
    json value;
    NumberFault fault;
    double number;
  } cases[] = {
      {"10%", NumberFault::none, 10},
      {"12,5 %", NumberFault::none, 12.5},
      {15, NumberFault::none, 15},
      {"%", NumberFault::unreadable, 0},
      {"mucho", NumberFault::unreadable, 0},
      {"1e309%", NumberFault::out_of_range, INF},
      {"0.001%", NumberFault::too_small, 0.001},
  };
  for (const auto& c : cases) {
    const GivenNumber read = read_given_percent(c.value);
    // The input is streamed into the message because the loop's rows share one line; EXPECT lets
    // the remaining rows run after a failure.
    EXPECT_EQ(read.fault, c.fault) << c.value;
    EXPECT_EQ(read.value, c.number) << c.value;
  }
}

}  // namespace
}  // namespace qv::utils
