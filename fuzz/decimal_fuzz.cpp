// Two decimals read from text, one per line: each writes a text that reads back as the same
// number, and the arithmetic the readers run on amounts (sum, difference, comparison, cents)
// stays cheap whatever the exponents and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "utils/decimal.h"

namespace {

using qv::utils::Decimal;
using qv::utils::Rounding;

void check_round_trip(const Decimal& value) {
  const auto again = Decimal::parse(value.to_string());
  if (!again || !(*again == value)) std::abort();
}

void to_cents(const Decimal& value) {
  try {
    value.quantize(-2, Rounding::half_up);
    value.quantize(-2, Rounding::half_even);
  } catch (const std::invalid_argument&) {
    // Too many digits for cents: the readers' row error.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view first = input.substr(0, lf);
  const std::string_view second = lf == std::string_view::npos ? "0" : input.substr(lf + 1);
  qv::utils::to_cents(first);
  qv::utils::to_cents(second);
  const auto a = Decimal::parse(first);
  const auto b = Decimal::parse(second);
  if (!a || !b) return 0;
  check_round_trip(*a);
  check_round_trip(*b);
  const Decimal sum = *a + *b;
  const Decimal difference = *a - *b;
  if ((*a < *b) != (difference.is_negative() && !difference.is_zero())) std::abort();
  to_cents(*a);
  to_cents(sum);
  to_cents(difference);
  return 0;
}
