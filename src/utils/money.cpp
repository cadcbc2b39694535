#include "utils/money.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "utils/decimal.h"
#include "utils/pyconv.h"

namespace qv::utils {

namespace {

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> EXACT_POWERS = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// round_to by arithmetic, where value * 10^ndigits stays below 2^52: the product is exactly
// `scaled + error` (fma), which rounds to the integer `whole`, ties to even; whole / 10^ndigits
// is then the double nearest that decimal, as reading back its text gives.
std::optional<double> round_to_by_arithmetic(double value, int ndigits) {
  if (ndigits >= static_cast<int>(EXACT_POWERS.size())) return std::nullopt;
  const double scale = EXACT_POWERS[static_cast<std::size_t>(ndigits)];
  const double scaled = value * scale;
  if (!(std::abs(scaled) < 0x1p52)) return std::nullopt;
  const double error = std::fma(value, scale, -scaled);
  double whole = std::nearbyint(scaled);
  const double rest = scaled - whole;  // exact: both lie on the grid of scaled's last bit
  // Only a product that rounded onto a half decides by its error: away from `whole` when the
  // error points the same way, a true tie (no error) staying with the even `whole`.
  if (std::abs(rest) == 0.5 && error != 0 && (error > 0) == (rest > 0)) {
    whole += rest > 0 ? 1.0 : -1.0;
  }
  return whole / scale;
}

}  // namespace

double round_to(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits < 0) throw std::invalid_argument("round_to: negative number of digits");
  if (const std::optional<double> rounded = round_to_by_arithmetic(value, ndigits)) {
    return *rounded;
  }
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

Decimal round_cents(const Decimal& value) {
  const Decimal cents = value.quantize(-2, Rounding::half_up);
  return cents.is_zero() ? Decimal(0).quantize(-2, Rounding::half_up) : cents;
}

Decimal percent_of(const Decimal& amount, const Decimal& rate) {
  // Multiplying by 0.01 moves the exponent, where dividing by 100 would run a division.
  static const Decimal hundredth = *Decimal::parse("0.01");
  return Decimal::exact_product(Decimal::exact_product(amount, rate), hundredth);
}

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
