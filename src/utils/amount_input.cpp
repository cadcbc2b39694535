/*
 * Reads outside numbers in one pass: a JSON float, integer or text becomes a Decimal, which is
 * then tested for readability, range and smallest step, in that order. The percent reader only
 * strips its signs and hands over to the same path. The first failed test sets the fault, and its
 * wording is made separately.
 */
#include "utils/amount_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "utils/amount_limits.h"
#include "utils/decimal.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

std::optional<Decimal> read_text(std::string_view given, DecimalMark mark) {
  std::optional<std::string> text = ascii_number_text(given);
  // Decimal::parse also drops U+001C to U+001F around a number, which float() refuses.
  if (!text || strip(*text).size() != text->size()) return std::nullopt;
  // Every comma turns into a point, so "1,234" reads as 1.234, not as a thousand.
  if (mark == DecimalMark::point_or_comma) std::replace(text->begin(), text->end(), ',', '.');
  return Decimal::parse(*text);
}

}  // namespace

bool below_precision(double value, int decimals) {
  // NaN and infinities fail the magnitude test, so they never reach the decimal conversion.
  return value != 0 && std::fabs(value) < 1 &&
         Decimal::from_double(value).quantize(-decimals, Rounding::half_up).is_zero();
}

GivenNumber read_given_number(const json& value, int decimals, DecimalMark mark) {
  std::optional<Decimal> read;
  if (value.is_number_float()) {
    if (std::isfinite(value.get<double>())) read = Decimal::from_double(value.get<double>());
  } else if (value.is_number()) {
    read = Decimal::parse(value.dump());
  } else if (value.is_string()) {
    read = read_text(value.get_ref<const std::string&>(), mark);
  }
  if (!read) return {.value = 0, .fault = NumberFault::unreadable};
  const double number = read->is_zero() ? 0.0 : read->to_double();
  if (!amount_in_range(number)) return {.value = number, .fault = NumberFault::out_of_range};
  // The value itself stays unrounded: at 2 decimals 0.004 is refused, while 0.006 passes and is
  // returned as 0.006.
  if (!read->is_zero() && read->quantize(-decimals, Rounding::half_up).is_zero()) {
    return {.value = number, .fault = NumberFault::too_small};
  }
  return {.value = number, .fault = NumberFault::none};
}

GivenNumber read_given_percent(const json& value) {
  if (!value.is_string()) return read_given_number(value, RATE_DECIMALS);
  std::string text = value.get<std::string>();
  // The number is not divided by 100: "10%" gives 10.
  std::erase(text, '%');
  return read_given_number(text, RATE_DECIMALS);
}

// The text is a predicate for the caller to put after a subject; `decimals` matters only for
// too_small.
std::string fault_text(NumberFault fault, int decimals) {
  switch (fault) {
    case NumberFault::none:
      return "";
    case NumberFault::unreadable:
      return "is not a number";
    case NumberFault::out_of_range:
      return "is not below 10^12";
    case NumberFault::too_small:
      return "is smaller than its smallest step (" + std::to_string(decimals) + " decimals)";
  }
  return "";
}

}  // namespace qv::utils
