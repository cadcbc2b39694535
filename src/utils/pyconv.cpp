/*
 * Turns JSON values and free text into numbers, truth values and display text. Numbers given as
 * text take one path: ascii_number_text folds them to trimmed ASCII, take_digits checks the digit
 * runs and drops their underscores, and std::from_chars converts the rebuilt string. to_float and
 * to_int switch on the JSON type and hand strings to that path; to_str goes the other way and
 * leaves floats to float_repr. Input that cannot be read comes back as an empty optional. No state
 * is kept between calls.
 */
#include "utils/pyconv.h"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "utils/json_text.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

// Copies a run of digits in which single underscores may stand between two digits; answers
// the position after the run, or npos when an underscore is misplaced.
std::size_t take_digits(std::string_view text, std::size_t pos, std::string& out) {
  // A misplaced underscore ends the run and stays unread, so the callers find text left over and
  // refuse it: "1__2" stops after the 1, "1_" stops before the underscore, and "_1" copies
  // nothing. Underscores are left out of the copy because std::from_chars does not accept them.
  std::size_t start = pos;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_ascii_digit(c)) {
      out.push_back(c);
      ++pos;
    } else if (c == '_' && pos > start && is_ascii_digit(text[pos - 1]) && pos + 1 < text.size() &&
               is_ascii_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

// The decimal exponent of the leading significant digit of a mantissa "iii.fff", used to tell
// an overflow from an underflow when the number is out of range.
long leading_exponent(std::string_view mantissa) {
  // Counts places: "0123.4" has three integer digits from its first nonzero one and gives 2, while
  // "0.005" has two zeros after the point and gives -3. A mantissa of zeros has no such digit and
  // gives the smallest long, which the caller tests for.
  std::size_t point = mantissa.find('.');
  std::string_view integer = mantissa.substr(0, point);
  std::size_t nonzero = integer.find_first_not_of('0');
  if (nonzero != std::string_view::npos) return static_cast<long>(integer.size() - nonzero) - 1;
  if (point == std::string_view::npos) return std::numeric_limits<long>::min();
  std::string_view fraction = mantissa.substr(point + 1);
  nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return std::numeric_limits<long>::min();
  return -static_cast<long>(nonzero) - 1;
}

// Python's white space for numbers once the text is ASCII: space, \t, \n, \v, \f and \r.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words float() reads as infinity and not-a-number, in any case; none for anything else.
std::optional<double> non_finite_word(std::string_view text) {
  const std::string word = ascii_lower(text);
  if (word == "inf" || word == "infinity") return std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One unreadable character voids the whole text; it is not skipped, since dropping it could join
  // the digits on either side into another number.
  bool readable = true;
  for_each_code_point(text, [&](std::size_t begin, std::size_t, int32_t c) {
    if (c >= 0 && c < 0x80) {
      out.push_back(text[begin]);
    } else if (c >= 0 && is_space(static_cast<char32_t>(c))) {
      out.push_back(' ');
    } else if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      // A decimal digit of another script has a value from 0 to 9, so adding it to '0' gives one
      // ASCII character; U+FF11 becomes '1'.
      out.push_back(static_cast<char>('0' + u_charDigitValue(c)));
    } else {
      readable = false;
    }
    return readable;
  });
  if (!readable) return std::nullopt;
  // On blank text the forward scan stops at the end and the backward scan at the beginning, so
  // first is not below last and the answer is an empty string, not a missing one. Both parsers
  // refuse that separately.
  const auto first = std::find_if_not(out.begin(), out.end(), is_ascii_space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), is_ascii_space).base();
  return first < last ? std::string(first, last) : std::string();
}

std::optional<double> parse_float(std::string_view raw, NonFinite non_finite) {
  const bool accept = non_finite == NonFinite::accept;
  const std::optional<std::string> ascii = ascii_number_text(raw);
  if (!ascii || ascii->empty()) return std::nullopt;
  const std::string_view text = *ascii;
  bool negative = false;
  std::size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++pos;
  }
  // Kept from just after the sign, because the words for non-finite numbers are compared without
  // it.
  const std::string_view unsigned_text = text.substr(pos);
  std::string mantissa;
  std::size_t after = take_digits(text, pos, mantissa);
  // Digits on either side of the point are enough: "5." and ".5" are numbers, "." alone is not.
  bool has_digits = after > pos;
  pos = after;
  if (pos < text.size() && text[pos] == '.') {
    mantissa.push_back('.');
    after = take_digits(text, pos + 1, mantissa);
    has_digits = has_digits || after > pos + 1;
    pos = after;
  }
  if (!has_digits) {
    if (!accept) return std::nullopt;
    const std::optional<double> word = non_finite_word(unsigned_text);
    if (!word) return std::nullopt;
    return negative ? -*word : *word;
  }
  std::string exponent;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      // Only a minus is carried over; a plus changes nothing, so "1E+5" is rebuilt as "1e5".
      if (text[pos] == '-') exponent.push_back('-');
      ++pos;
    }
    after = take_digits(text, pos, exponent);
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused here.
    if (after == pos) return std::nullopt;
    pos = after;
  }
  if (pos != text.size()) return std::nullopt;

  std::string number = mantissa;
  if (!exponent.empty()) number += "e" + exponent;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  // For a number out of range std::from_chars still reports the end of the text it matched, so
  // this check holds for that case too and the range is dealt with next.
  if (end != number.data() + number.size()) return std::nullopt;
  // The error code does not tell too large from too small, and value is left unset. The sign of
  // the full decimal exponent decides: "1e400" gives 0 + 400 and is an overflow, "0.001e-400"
  // gives -3 - 400 and is an underflow.
  if (ec == std::errc::result_out_of_range) {
    long exp10 = 0;
    if (!exponent.empty()) {
      auto [e_end, e_ec] =
          std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
      // An exponent too long for a long is replaced by a large one of the same sign, as only its
      // direction matters.
      if (e_ec != std::errc()) exp10 = exponent[0] == '-' ? -100000 : 100000;
    }
    long lead = leading_exponent(mantissa);
    // The zero marker is tested first, so that a negative exponent is not added to the smallest
    // long, which would overflow.
    if (lead == std::numeric_limits<long>::min() || lead + exp10 < 0) {
      value = 0.0;  // underflow reads as zero
    } else if (accept) {
      value = std::numeric_limits<double>::infinity();
    } else {
      return std::nullopt;
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!accept && !std::isfinite(value)) return std::nullopt;
  // The sign is applied last so that it survives a zero: "-0" and "-1e-400" both give -0.0.
  return negative ? -value : value;
}

std::optional<int64_t> parse_int(std::string_view raw) {
  const std::optional<std::string> ascii = ascii_number_text(raw);
  if (!ascii || ascii->empty()) return std::nullopt;
  const std::string_view text = *ascii;
  std::string digits;
  std::size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    // The minus is parsed together with the digits, which lets "-9223372036854775808" through; its
    // magnitude alone does not fit int64_t. A plus is dropped because std::from_chars refuses it.
    if (text[0] == '-') digits.push_back('-');
    ++pos;
  }
  std::size_t after = take_digits(text, pos, digits);
  // Refuses a sign without digits as well as anything after the run, such as the point in "7.0".
  if (after == pos || after != text.size()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> to_float(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case json::value_t::number_unsigned:
      // Integers beyond 2^53 may have no exact double and are then rounded.
      return static_cast<double>(value.get<uint64_t>());
    case json::value_t::number_float: {
      double number = value.get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    }
    case json::value_t::string:
      // Uses the default refusal, so the text "inf" gives none just as a stored infinity does
      // above.
      return parse_float(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> to_int(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers
      // come through here and need the upper bound checked before the cast.
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(number);
    }
    case json::value_t::number_float: {
      // The fraction goes before the range test, so -3.7 gives -3. A text is stricter: "3.7" goes
      // to parse_int and gives none.
      double number = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 ||
          number < -9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<int64_t>(number);
    }
    case json::value_t::string:
      return parse_int(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case json::value_t::number_float: {
      double number = value.get<double>();
      return number != 0.0;  // NaN is true, as in Python
    }
    case json::value_t::string:
      // Only emptiness counts, so the texts "0" and "false" are true.
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision std::to_chars writes the fewest digits that read back to the same double.
  // The rest of the method only rearranges them: 123.45 arrives as "1.2345e+02" and is split into
  // the digits "12345" and the exponent 2.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars reads a minus but not a plus, so the plus has to go first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Position of the decimal point relative to the start of the digits.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  std::string out = sign;
  // The limits are one above the exponent's own, since decpt is exponent + 1: 0.0001 has decpt -3
  // and stays plain, 0.00001 has -4 and becomes "1e-05"; 1e15 has 16 and stays plain, 1e16 has 17.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "1e-05"; three-digit ones are written whole.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and decpt is -3, which gives "0." and three zeros before
    // them.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    // Fills up to the point: 1500.0 has the digits "15" and decpt 4, so two zeros follow. Zero has
    // one digit and decpt 1 and gives "0.0", or "-0.0" with its sign.
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string to_str(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::value_t::number_float:
      return float_repr(value.get<double>());
    default:
      return dump_json(value, JsonTextOptions{.ensure_ascii = false});
  }
}

}  // namespace qv::utils
