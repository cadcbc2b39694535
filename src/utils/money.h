// The one implementation of each rounding rule used for amounts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::utils {

class Decimal;

// round(value, ndigits): to the nearest multiple of 10^-ndigits of the exact binary value, ties
// to even (0.125 -> 0.12, 2.675 -> 2.67, 1.005 -> 1.0). Non-finite values come back unchanged.
double round_to(double value, int ndigits);

// round(value, 2), the rounding of every stored and displayed amount.
double round2(double value);

// The sum with Neumaier's compensation: the rounding error of each addition carried along, so
// many small amounts add up as exactly as one double can hold.
double neumaier_sum(const std::vector<double>& values);

// Cents of the shortest decimal text of the value, rounded half up (away from zero):
// 2.675 -> 268, 1.005 -> 101, -0.125 -> -13. The rounding of exports, SEPA and Stripe.
int64_t cents_half_up(double value);

// The exact decimal rounded to the cent, halves away from zero (2.675 -> 2.68, -0.125 -> -0.13),
// with exactly two decimals; a zero result is "0.00", never "-0.00". The one rounding of every
// money figure of an invoice.
Decimal round_cents(const Decimal& value);

// `rate` percent of the amount, exact (never rounded to 28 digits), so a figure taken from it is
// rounded once, at its cent: a quota at a VAT rate, a discount, a share of a total.
Decimal percent_of(const Decimal& amount, const Decimal& rate);

// The value with exactly `decimals` decimals and a point, correctly rounded from its exact
// binary value, ties to even ("0.12" for 0.125, "0.333333" for 1/3 at six); "inf", "-inf" and
// "nan" (never "-nan") as '%.2f' prints them.
std::string format_fixed(double value, int decimals);

// The value with exactly two decimals and a point ("12.35", "-0.50"), the form of AEAT
// messages and fingerprints; ties as round2.
std::string format_2dp(double value);

}  // namespace qv::utils
