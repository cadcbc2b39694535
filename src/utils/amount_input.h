// How a number given from outside for an amount, a price, a quantity or a rate is read: once,
// through the bounded decimal reader, within the amount bounds and never finer than the
// decimals the records and documents hold.
#pragma once

#include <string>

#include "utils/json_fwd.h"

namespace qv::utils {

// The decimals each kind of number keeps in the records and the documents written from them.
inline constexpr int MONEY_DECIMALS = 2;
inline constexpr int RATE_DECIMALS = 2;
inline constexpr int PRICE_DECIMALS = 6;
inline constexpr int QUANTITY_DECIMALS = 6;

enum class NumberFault {
  none,
  unreadable,    // no number: a boolean, an object, NaN, an infinity, "0x10", "1E+400"
  out_of_range,  // not below MAX_AMOUNT in magnitude
  too_small,     // not zero, yet zero at its decimals (1e-30)
};

struct GivenNumber {
  double value = 0;  // a negative zero reads as 0
  NumberFault fault = NumberFault::none;
};

// Whether a non-zero value rounds to zero at `decimals` decimals.
bool below_precision(double value, int decimals);

// A JSON number, or text that Decimal::parse reads once a decimal comma is a point, checked
// against the amount bounds and `decimals`.
GivenNumber read_given_number(const json& value, int decimals);

// "is not a number", "is not below 10^12", "is smaller than 0.01 (2 decimals)".
std::string fault_text(NumberFault fault, int decimals);

}  // namespace qv::utils
