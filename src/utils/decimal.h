// Exact decimal numbers that keep the scale they were written with ("106.00" stays "106.00"):
// an arbitrary-precision coefficient and a decimal exponent. Arithmetic rounds to 28
// significant digits, halves to even, as the General Decimal Arithmetic's default context;
// rounding to a quantum is always explicit.
#pragma once

#include <gmpxx.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utils {

enum class Rounding {
  half_even,
  half_up,  // halves away from zero
  down,     // toward zero
};

class Decimal {
 public:
  static constexpr int PRECISION = 28;
  // What parse reads at most: digits written (leading zeros not counted), and the exponent of
  // the last digit either way.
  // Every double fits (its shortest text has 17 digits and an exponent within -324..308), and
  // no sum or comparison of two read numbers builds more than a few hundred digits.
  static constexpr int MAX_DIGITS = 64;
  static constexpr int MAX_EXPONENT = 350;

  Decimal() = default;     // 0
  Decimal(int64_t value);  // NOLINT: whole numbers convert implicitly, as literals do

  // A decimal literal: optional sign, digits with an optional point, optional exponent (with at
  // most one sign of its own); white space around it ignored. None for anything else (a decimal
  // comma, letters, "inf", "nan", "1e+-5"), and for more than MAX_DIGITS digits after the leading
  // zeros or an exponent past MAX_EXPONENT ("1E+400", "1e-400").
  static std::optional<Decimal> parse(std::string_view text);
  // The double through its shortest text that reads back as the same number (0.1 gives 0.1,
  // 1e-07 gives 1E-7). Throws std::invalid_argument for NaN and infinities.
  static Decimal from_double(double value);

  // The exact product and sum, every digit kept rather than rounded to PRECISION: for a figure
  // rounded once afterwards (a line's quantity x price to the cent), which rounding twice could
  // move by a cent. Their digits add up, so they take the bounded numbers parse reads.
  static Decimal exact_product(const Decimal& a, const Decimal& b);
  static Decimal exact_sum(const Decimal& a, const Decimal& b);

  Decimal operator+(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  Decimal operator*(const Decimal& other) const;
  // Correctly rounded quotient; exact results take the ideal exponent. Throws
  // std::domain_error on division by zero.
  Decimal operator/(const Decimal& other) const;
  Decimal operator-() const;
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }

  std::strong_ordering operator<=>(const Decimal& other) const;
  bool operator==(const Decimal& other) const { return (*this <=> other) == 0; }

  // The value rounded to the quantum 10^exponent (-2: cents), with exactly that exponent:
  // quantize(-2) of 2 gives 2.00. Throws std::invalid_argument when the result would need more
  // than 28 digits.
  Decimal quantize(int exponent, Rounding rounding) const;
  // Trailing zeros removed (at most 28 significant digits); zero becomes 0.
  Decimal normalize() const;

  bool is_zero() const { return coefficient_ == 0; }
  bool is_negative() const { return negative_; }
  int exponent() const { return exponent_; }

  // The scientific-or-plain text of the standard ("2.50", "1E+1", "1E-7", "-0.00").
  std::string to_string() const;
  // Positional text, never an exponent ("1E+1" gives "10", "1.5E-7" gives "0.00000015").
  std::string to_plain() const;
  // The nearest double: an infinity past the largest, a zero below the smallest.
  double to_double() const;

 private:
  Decimal(bool negative, mpz_class coefficient, int exponent);
  // Rounded to PRECISION significant digits, halves to even.
  Decimal rounded_to_context() const;
  std::string digits() const { return coefficient_.get_str(); }

  friend std::optional<int64_t> to_cents(std::string_view text);

  bool negative_ = false;  // kept for a negative zero ("-0.00")
  mpz_class coefficient_ = 0;
  int exponent_ = 0;
};

// Largest magnitude of exact cents: beyond it a double no longer holds every cent.
inline constexpr int64_t MAX_EXACT_CENTS = (int64_t{1} << 53) - 1;

// A decimal literal (as Decimal::parse reads it) in whole cents, halves away from zero: "2.675"
// gives 268, "-0.005" gives -1. None for anything Decimal::parse refuses and for a magnitude
// beyond MAX_EXACT_CENTS; the size is judged from the digits and the exponent before any
// arithmetic.
std::optional<int64_t> to_cents(std::string_view text);

}  // namespace qv::utils
