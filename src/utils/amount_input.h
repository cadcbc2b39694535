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
  out_of_range,  // not below MAX_AMOUNT in magnitude ("1e309" included)
  too_small,     // not zero, yet zero at its decimals (1e-30)
};

struct GivenNumber {
  // A negative zero reads as 0; beyond a double's range the value is an infinity.
  double value = 0;
  NumberFault fault = NumberFault::none;
};

// How a text number may write its decimal point.
enum class DecimalMark {
  point_or_comma,  // "2,5" is 2.5
  point,           // a comma leaves the text unreadable, as float() reads it
};

// Whether a non-zero value rounds to zero at `decimals` decimals.
bool below_precision(double value, int decimals);

// A JSON number, or text that Decimal::parse reads (Unicode digits and spaces taken as float()
// takes them, a decimal comma as a point where `mark` allows it), checked against the amount
// bounds and `decimals`.
GivenNumber read_given_number(const json& value, int decimals,
                              DecimalMark mark = DecimalMark::point_or_comma);

// A percent (a line's discount): as read_given_number at RATE_DECIMALS, the text allowed to
// carry "%" signs ("10%", "12,5 %").
GivenNumber read_given_percent(const json& value);

// "is not a number", "is not below 10^12", "is smaller than 0.01 (2 decimals)".
std::string fault_text(NumberFault fault, int decimals);

}  // namespace qv::utils
