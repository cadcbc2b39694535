/*
 * Reads, computes and prints decimal numbers held as a sign, an unsigned GMP integer and a power
 * of ten. Sums, products and quotients are built as integers first, then cut to PRECISION digits
 * by rounded_to_context, which shares drop_digits with quantize. Sums and comparisons scale the
 * operand with the larger exponent up to the smaller one, so no digit is lost before rounding.
 * to_cents runs the whole path from text to integer: parse, a size check on digits and exponent,
 * quantize, then a range check.
 */
#include "utils/decimal.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

// Callers pass a difference already known to be zero or more; a negative one would wrap to a huge
// unsigned n.
mpz_class pow10(unsigned long n) {
  mpz_class result;
  mpz_ui_pow_ui(result.get_mpz_t(), 10, n);
  return result;
}

size_t digit_count(const mpz_class& value) {
  // A coefficient that fits a machine word is counted without building its text.
  if (value >= 0 && mpz_fits_ulong_p(value.get_mpz_t())) {
    // Starts at one, so zero counts as one digit: 0 and 9 give 1, 10 gives 2.
    size_t count = 1;
    for (unsigned long rest = mpz_get_ui(value.get_mpz_t()); rest >= 10; rest /= 10) ++count;
    return count;
  }
  // The text would include a minus sign, so callers pass coefficients without one.
  return value.get_str().size();
}

// `value` divided by 10^places, rounded by `rounding`; `negative` is the sign of the number
// the coefficient belongs to (half-up and down are about the magnitude).
mpz_class drop_digits(const mpz_class& value, unsigned long places, Rounding rounding) {
  if (places == 0) return value;
  // Fewer digits than places: below half the divisor, 0 whatever the rounding, and 10^places is
  // never built for an absurd exponent.
  if (places > digit_count(value)) return 0;
  // As many places as digits still needs the division: 7 with one place dropped is 0.7, which
  // half-up turns into 1.
  const mpz_class divisor = pow10(places);
  mpz_class quotient, remainder;
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), value.get_mpz_t(), divisor.get_mpz_t());
  if (remainder == 0 || rounding == Rounding::down) return quotient;
  // Twice the remainder against the divisor tells the half without fractions. Dropping one digit,
  // 25 is a tie over an even 2 and stays 2 under half_even but gives 3 under half_up; 35 gives 4
  // under both.
  const int half = cmp(remainder * 2, divisor);
  const bool up =
      half > 0 || (half == 0 && (rounding == Rounding::half_up || mpz_odd_p(quotient.get_mpz_t())));
  return up ? mpz_class(quotient + 1) : quotient;
}

}  // namespace

Decimal::Decimal(int64_t value)
    : negative_(value < 0), coefficient_(std::to_string(value < 0 ? -(value + 1) : value), 10) {
  if (value < 0) coefficient_ += 1;  // -(INT64_MIN) does not fit 64 bits
}

Decimal::Decimal(bool negative, mpz_class coefficient, int exponent)
    : negative_(negative), coefficient_(std::move(coefficient)), exponent_(exponent) {}

std::optional<Decimal> Decimal::parse(std::string_view input) {
  const std::string text = strip(input);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The digits from the first that is not a leading zero: leading zeros are not counted.
  std::string digits;
  bool any_digit = false;
  int fraction_digits = 0;
  bool seen_point = false;
  // An underscore counts only between two digits: "1_000" reads as 1000, while "1__0" and "1_"
  // stop the loop early and are refused below.
  bool last_was_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      if (c != '0' || !digits.empty()) {
        // Trailing zeros count as well: a 1 followed by 64 written zeros is refused, while "1E+64"
        // is read.
        if (digits.size() == MAX_DIGITS) return std::nullopt;
        digits += c;
      }
      any_digit = true;
      // Leading zeros left out of the digits still count as places: "0.005" keeps the digit 5 and
      // three places, so 5 with exponent -3.
      if (seen_point) ++fraction_digits;
      last_was_digit = true;
    } else if (c == '_' && last_was_digit && i + 1 < text.size() && is_ascii_digit(text[i + 1])) {
      last_was_digit = false;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      last_was_digit = false;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative_exponent = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Digits only from here: from_chars would take a second sign ("1e+-5").
    if (i == text.size() || !is_ascii_digit(text[i])) return std::nullopt;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data() + i, end, exponent);
    // The exponent must run to the end of the text, so "1e5x" is refused, as is one that overflows
    // a long.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  const long total = exponent - fraction_digits;
  if (total < -MAX_EXPONENT || total > MAX_EXPONENT) return std::nullopt;
  // A zero leaves no digits but keeps its scale: "0.00" becomes 0 with exponent -2.
  return Decimal(negative, mpz_class(digits.empty() ? "0" : digits, 10), static_cast<int>(total));
}

Decimal Decimal::from_double(double value) {
  // Must come before the dereference below: parse gives none for "inf" and "nan".
  if (!std::isfinite(value)) throw std::invalid_argument("not a finite number");
  return *parse(float_repr(value));
}

Decimal Decimal::rounded_to_context() const {
  const size_t count = digit_count(coefficient_);
  if (count <= PRECISION) return *this;
  unsigned long drop = count - PRECISION;
  mpz_class coefficient = drop_digits(coefficient_, drop, Rounding::half_even);
  if (digit_count(coefficient) > PRECISION) {  // 99...9 rounded up to 100...0
    // Twenty-nine nines lose one digit and become 10^28, again 29 digits long; this division is
    // exact and the exponent rises by two in all.
    coefficient /= 10;
    ++drop;
  }
  return Decimal(negative_, coefficient, exponent_ + static_cast<int>(drop));
}

Decimal Decimal::operator-() const { return Decimal(!negative_, coefficient_, exponent_); }

Decimal Decimal::exact_sum(const Decimal& a, const Decimal& b) {
  // With the smaller exponent as the common one, both powers are whole: 1.5 + 0.25 becomes 150 +
  // 25 at exponent -2, or 1.75.
  const int exponent = std::min(a.exponent_, b.exponent_);
  mpz_class x = a.coefficient_ * pow10(a.exponent_ - exponent);
  mpz_class y = b.coefficient_ * pow10(b.exponent_ - exponent);
  if (a.negative_) x = -x;
  if (b.negative_) y = -y;
  const mpz_class sum = x + y;
  // An exact zero is negative only when both operands were.
  const bool negative = sum == 0 ? (a.negative_ && b.negative_) : sum < 0;
  return Decimal(negative, abs(sum), exponent);
}

// Exponents add, so the scale grows: 2.50 x 1.2 is 250 x 12 at exponent -3, or 3.000. A zero
// product keeps the sign the operands give it.
Decimal Decimal::exact_product(const Decimal& a, const Decimal& b) {
  return Decimal(a.negative_ != b.negative_, a.coefficient_ * b.coefficient_,
                 a.exponent_ + b.exponent_);
}

Decimal Decimal::operator+(const Decimal& other) const {
  return exact_sum(*this, other).rounded_to_context();
}

Decimal Decimal::operator-(const Decimal& other) const { return *this + (-other); }

Decimal Decimal::operator*(const Decimal& other) const {
  return exact_product(*this, other).rounded_to_context();
}

Decimal Decimal::operator/(const Decimal& other) const {
  // Tested before the zero dividend, so 0/0 throws too.
  if (other.is_zero()) throw std::domain_error("division by zero");
  const bool negative = negative_ != other.negative_;
  const int ideal = exponent_ - other.exponent_;
  if (is_zero()) return Decimal(negative, 0, ideal);
  // Scales the operands so that the integer quotient has 29 or 30 digits, at least one more than
  // the precision, for the final rounding to look at. For 1/3 the shift is 29 and the quotient is
  // 29 threes.
  const long shift = static_cast<long>(digit_count(other.coefficient_)) -
                     static_cast<long>(digit_count(coefficient_)) + PRECISION + 1;
  int exponent = ideal - static_cast<int>(shift);
  mpz_class quotient, remainder;
  const mpz_class dividend = shift >= 0 ? mpz_class(coefficient_ * pow10(shift)) : coefficient_;
  const mpz_class divisor =
      shift >= 0 ? other.coefficient_ : mpz_class(other.coefficient_ * pow10(-shift));
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), dividend.get_mpz_t(),
              divisor.get_mpz_t());
  // A quotient ending in 50 with a remainder lies above the half; ending it in 51 instead makes
  // half_even round up.
  if (remainder != 0) {
    // Not exact: a last digit of 0 or 5 would read as an exact half or nothing when rounding.
    if (mpz_divisible_ui_p(quotient.get_mpz_t(), 5)) quotient += 1;
  } else {
    // Removes the zeros the shift added, but stops at the ideal exponent: 1/4 shrinks to 25 at
    // exponent -2, while 100/1 stays 100 and does not become 1E+2.
    while (exponent < ideal && mpz_divisible_ui_p(quotient.get_mpz_t(), 10)) {
      quotient /= 10;
      ++exponent;
    }
  }
  return Decimal(negative, quotient, exponent).rounded_to_context();
}

// Compares values, not spellings: 1.5 equals 1.50, and a negative zero equals zero because
// negating an integer 0 changes nothing.
std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
  const int exponent = std::min(exponent_, other.exponent_);
  mpz_class a = coefficient_ * pow10(exponent_ - exponent);
  mpz_class b = other.coefficient_ * pow10(other.exponent_ - exponent);
  if (negative_) a = -a;
  if (other.negative_) b = -b;
  const int c = cmp(a, b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

// A finer quantum multiplies and is exact; a coarser one drops digits and rounds. At -2 under
// half_up, 2.675 loses its 5 and becomes 2.68.
Decimal Decimal::quantize(int exponent, Rounding rounding) const {
  // Judged before scaling, so the huge exponent of a product never reaches the multiplication.
  if (exponent_ > exponent && coefficient_ != 0 &&
      digit_count(coefficient_) + static_cast<size_t>(exponent_ - exponent) > PRECISION) {
    throw std::invalid_argument("the value " + to_string() +
                                " has too many digits for its quantum");
  }
  // Zero fits every quantum, so it needs neither scaling nor the digit limit; its sign stays.
  if (coefficient_ == 0) return Decimal(negative_, 0, exponent);
  Decimal result =
      exponent_ >= exponent
          ? Decimal(negative_, coefficient_ * pow10(exponent_ - exponent), exponent)
          : Decimal(negative_, drop_digits(coefficient_, exponent - exponent_, rounding), exponent);
  // The first check passes over numbers whose exponent is at or below the target, so a coefficient
  // still too long after rounding is caught here.
  if (digit_count(result.coefficient_) > PRECISION) {
    throw std::invalid_argument("the value " + to_string() +
                                " has too many digits for its quantum");
  }
  return result;
}

Decimal Decimal::normalize() const {
  Decimal value = rounded_to_context();
  // Zero is divisible by 10 without end, so it must leave before the loop.
  if (value.is_zero()) return Decimal(value.negative_, 0, 0);
  while (mpz_divisible_ui_p(value.coefficient_.get_mpz_t(), 10)) {
    value.coefficient_ /= 10;
    ++value.exponent_;
  }
  return value;
}

std::string Decimal::to_string() const {
  const std::string d = digits();
  // The place of the point counted from the first digit: 250 at exponent -2 gives 1, hence "2.50".
  const long left = exponent_ + static_cast<long>(d.size());
  // With 15 at exponent -7, left is -5 and the text is "0.0000015"; at exponent -8 left is -6, so
  // the point goes after the first digit and the text is "1.5E-7".
  const long dot = (exponent_ <= 0 && left > -6) ? left : 1;
  std::string out = negative_ ? "-" : "";
  if (dot <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dot), '0') + d;
  } else if (dot >= static_cast<long>(d.size())) {
    out += d + std::string(static_cast<size_t>(dot) - d.size(), '0');
  } else {
    out += d.substr(0, static_cast<size_t>(dot)) + "." + d.substr(static_cast<size_t>(dot));
  }
  if (left != dot) {
    const long e = left - dot;
    out += (e < 0 ? "E-" : "E+") + std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::to_plain() const {
  std::string d = digits();
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) return out + d + std::string(static_cast<size_t>(exponent_), '0');
  const size_t places = static_cast<size_t>(-exponent_);
  // Pads until one digit stands before the point: 25 with two places becomes "025", then "0.25".
  if (d.size() <= places) d.insert(0, places - d.size() + 1, '0');
  return out + d.substr(0, d.size() - places) + "." + d.substr(d.size() - places);
}

double Decimal::to_double() const {
  const std::string text = to_string();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The converter leaves the value alone; beyond the range the nearest double is an infinity
    // (1E+309) or a zero (1E-330), as IEEE rounding gives.
    const bool large = static_cast<long>(digit_count(coefficient_)) + exponent_ > 0;
    value = large ? HUGE_VAL : 0.0;
    return negative_ ? -value : value;
  }
  return value;
}

std::optional<int64_t> to_cents(std::string_view text) {
  const std::optional<Decimal> value = Decimal::parse(text);
  if (!value) return std::nullopt;
  // Answered before the size check, since a zero's exponent says nothing about its size: "0E+20"
  // would otherwise be refused as too large.
  if (value->is_zero()) return 0;
  // The value lies below 10^magnitude and at or above 10^(magnitude - 1).
  const long magnitude = static_cast<long>(digit_count(value->coefficient_)) + value->exponent_;
  if (magnitude < -2) return 0;             // below 0.001: rounds to zero
  if (magnitude > 14) return std::nullopt;  // 10^14 euros and more: beyond 2^53 cents
  // The magnitude is at most 14 here, so the cents need no more than 17 digits and quantize cannot
  // throw.
  const Decimal cents = value->quantize(-2, Rounding::half_up);
  const long whole = cents.coefficient_.get_si();
  // Still needed after the magnitude check, which lets through amounts of nearly 10^16 cents,
  // while the limit is about 9.007 x 10^15.
  if (whole > MAX_EXACT_CENTS) return std::nullopt;
  return cents.negative_ ? -int64_t{whole} : int64_t{whole};
}

}  // namespace qv::utils
