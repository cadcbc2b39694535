// A number of the records that is either an integer or a floating-point number, with the
// arithmetic of the dynamic values the records were defined in: integers stay integers until
// a floating-point operand or a division makes them floating-point (an empty sum is 0, not 0.0).
#pragma once

#include <cstdint>
#include <span>

#include "utils/json_fwd.h"

namespace qv::models {

class Number {
 public:
  constexpr Number() = default;
  constexpr Number(int value) : is_integer_(true), integer_(value) {}       // NOLINT
  constexpr Number(int64_t value) : is_integer_(true), integer_(value) {}   // NOLINT
  constexpr Number(double value) : is_integer_(false), floating_(value) {}  // NOLINT

  bool is_integer() const { return is_integer_; }
  double as_double() const { return is_integer_ ? static_cast<double>(integer_) : floating_; }
  // The integer when is_integer().
  int64_t as_integer() const { return integer_; }

  // round(value, 2): an integer stays the same integer, a float goes through utils::round2.
  Number rounded2() const;

  // A JSON integer or float.
  json to_json() const;

  // Numeric comparison: 2 equals 2.0.
  bool operator==(const Number& other) const;

  friend Number operator+(const Number& a, const Number& b);
  friend Number operator-(const Number& a, const Number& b);
  friend Number operator*(const Number& a, const Number& b);
  // True division: always floating-point.
  friend Number operator/(const Number& a, const Number& b);

 private:
  bool is_integer_ = true;
  int64_t integer_ = 0;
  double floating_ = 0.0;
};

// Neumaier's compensated sum of the values in order: the total t starts as the first value and
// the correction c at 0; each further x gives s = t + x, c += (t - s) + x when |t| >= |x| else
// (x - s) + t, t = s. The result is t + c when c is non-zero and finite, else t; an empty list
// sums to the integer 0.
Number compensated_sum(std::span<const double> values);

}  // namespace qv::models
