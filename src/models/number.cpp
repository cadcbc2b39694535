/*
 * Does the arithmetic for values that are either 64-bit integers or doubles. Addition, subtraction
 * and multiplication share combine(), which tries exact integer arithmetic first and falls back to
 * doubles; division goes straight to doubles. The compensated sum works on plain doubles and wraps
 * its result in a Number.
 */
#include "models/number.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "utils/money.h"

namespace qv::models {
namespace {

// Integer arithmetic that leaves the 64-bit range continues in floating point.
template <typename IntOp, typename FloatOp>
Number combine(const Number& a, const Number& b, IntOp int_op, FloatOp float_op) {
  if (a.is_integer() && b.is_integer()) {
    int64_t result = 0;
    // The overflow built-ins return true when the result does not fit, so `result` is used only on
    // false. INT64_MAX + 1 falls through and becomes a double near 9.22e18.
    if (!int_op(a.as_integer(), b.as_integer(), &result)) return Number(result);
  }
  return Number(float_op(a.as_double(), b.as_double()));
}

}  // namespace

Number Number::rounded2() const { return is_integer_ ? *this : Number(utils::round2(floating_)); }

json Number::to_json() const { return is_integer_ ? json(integer_) : json(floating_); }

bool Number::operator==(const Number& other) const {
  // Two integers are compared exactly, because large ones can round to the same double, such as
  // 2^53 and 2^53 + 1.
  if (is_integer_ && other.is_integer_) return integer_ == other.integer_;
  return as_double() == other.as_double();
}

Number operator+(const Number& a, const Number& b) {
  return combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); },
      [](double x, double y) { return x + y; });
}

Number operator-(const Number& a, const Number& b) {
  return combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); },
      [](double x, double y) { return x - y; });
}

Number operator*(const Number& a, const Number& b) {
  return combine(
      a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); },
      [](double x, double y) { return x * y; });
}

Number operator/(const Number& a, const Number& b) { return Number(a.as_double() / b.as_double()); }

Number compensated_sum(std::span<const double> values) {
  if (values.empty()) return Number(0);
  double total = values[0];
  double correction = 0.0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    double x = values[i];
    double s = total + x;
    // Subtracting from the larger operand recovers the digits lost in `s`. For 1e16, 1, -1e16 the
    // total ends at 0, but the second step put 1 into the correction, so the result is 1.
    if (std::fabs(total) >= std::fabs(x)) {
      correction += (total - s) + x;
    } else {
      correction += (x - s) + total;
    }
    total = s;
  }
  // An infinite value or an overflow can make the correction NaN or infinite; adding it would
  // spoil the total, so the plain total is returned.
  if (correction != 0.0 && std::isfinite(correction)) return Number(total + correction);
  return Number(total);
}

}  // namespace qv::models
