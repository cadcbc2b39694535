#include "utils/money.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "utils/pyconv.h"

namespace qv::utils {

double round_to(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits < 0) throw std::invalid_argument("round_to: negative number of digits");
  // Fixed notation with a precision is correctly rounded from the exact binary value, ties to
  // even; reading it back gives the nearest double, as Python's round does.
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, ndigits);
  if (result.ec != std::errc()) throw std::overflow_error("round_to: value too long");
  double rounded = 0;
  std::from_chars(buffer, result.ptr, rounded);
  return rounded;
}

double round2(double value) { return round_to(value, 2); }

int64_t cents_half_up(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("cents_half_up: not a finite amount");
  std::string text = float_repr(value);
  bool negative = text[0] == '-';
  std::string_view rest(text);
  if (negative) rest.remove_prefix(1);

  int exponent = 0;
  std::size_t e = rest.find('e');
  if (e != std::string_view::npos) {
    std::string_view exp_text = rest.substr(e + 1);
    if (exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    rest = rest.substr(0, e);
  }
  std::string digits;
  int scale = 0;  // number of digits after the point
  bool after_point = false;
  for (char c : rest) {
    if (c == '.') {
      after_point = true;
    } else {
      digits.push_back(c);
      if (after_point) ++scale;
    }
  }
  scale -= exponent;
  // digits * 10^-scale; cents = digits * 10^(2 - scale), rounded half away from zero.
  int shift = 2 - scale;
  if (shift >= 0) {
    digits.append(static_cast<std::size_t>(shift), '0');
  } else {
    std::size_t drop = static_cast<std::size_t>(-shift);
    bool round_up = false;
    if (drop > digits.size()) {
      digits = "0";
    } else {
      round_up = digits[digits.size() - drop] >= '5';
      digits.resize(digits.size() - drop);
      if (digits.empty()) digits = "0";
    }
    if (round_up) {
      int i = static_cast<int>(digits.size()) - 1;
      while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') {
        digits[static_cast<std::size_t>(i)] = '0';
        --i;
      }
      if (i < 0) {
        digits.insert(digits.begin(), '1');
      } else {
        ++digits[static_cast<std::size_t>(i)];
      }
    }
  }
  int64_t cents = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
  if (ec != std::errc()) throw std::out_of_range("cents_half_up: amount too large");
  return negative ? -cents : cents;
}

std::string format_fixed(double value, int decimals) {
  // '%.2f' prints every NaN as "nan", whatever its sign bit (inf - inf has it set on x86-64).
  if (std::isnan(value)) return "nan";
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) throw std::overflow_error("format_fixed: value too long");
  return std::string(buffer, result.ptr);
}

std::string format_2dp(double value) { return format_fixed(value, 2); }

double neumaier_sum(const std::vector<double>& values) {
  double sum = 0.0;
  double compensation = 0.0;
  for (const double value : values) {
    const double next = sum + value;
    compensation += std::abs(sum) >= std::abs(value) ? (sum - next) + value : (value - next) + sum;
    sum = next;
  }
  return sum + compensation;
}

}  // namespace qv::utils
