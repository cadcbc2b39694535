// The cell converters and the Spanish tax-ID check of the sheet imports.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {
namespace {

// Removed wherever they occur, not just at the ends, so "1 234,50 €" becomes "1234,50" and "21 %"
// becomes "21". The first entry is the no-break space.
constexpr std::array<std::string_view, 5> CURRENCY_AND_SPACES = {"\u00A0", " ", "\u20AC", "$", "%"};
constexpr std::array<std::string_view, 7> TRUE_WORDS = {"yes",  "y", "si", "s\u00ED",
                                                        "true", "1", "x"};
constexpr std::array<char32_t, 5> DASHES = {U'-', U'\u2012', U'\u2013', U'\u2014', U'\u2015'};
constexpr std::string_view NIE_PREFIXES = "XYZ";
// First letters whose check is left to utils::validate_nif. X, Y and Z are tested before these,
// and a first letter in neither list, such as I, O or T, falls through to the eight-digit form.
constexpr std::string_view LETTER_FORMS = "ABCDEFGHJNPQRSUVWKLM";
constexpr std::size_t NIF_LENGTH = 9;

std::string without(std::string text, std::string_view piece) {
  // The search resumes where the piece was cut out, so neighbouring pieces go too. An empty piece
  // would match forever, so callers must pass at least one character.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
  return text;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The number modulo 23 selects the letter: 12345678 leaves 14, so the letter at index 14 is
// expected. The text must consist of digits, otherwise stoul throws.
char check_letter(std::string_view digits) {
  return CSVService::NIF_LETTERS[std::stoul(std::string(digits)) % 23];
}

}  // namespace

// Null and blank text give the default; other text must be a number once currency signs and spaces
// are gone. A lone "€" is not blank, so it throws and does not fall back to the default.
double CSVService::to_float(const json& value, double default_value) {
  if (value.is_null()) return default_value;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  std::string text = utils::strip(utils::to_str(value));
  if (text.empty()) return default_value;
  for (std::string_view piece : CURRENCY_AND_SPACES) text = without(std::move(text), piece);
  const std::size_t point = text.rfind('.');
  const std::size_t comma = text.rfind(',');
  // With both separators present, the last one is the decimal mark: "1.234,56" and "1,234.56" both
  // give 1234.56. A lone comma is decimal as well, so "1,234" is 1.234, and "1,234,567" turns into
  // "1.234.567", which the grammar rejects.
  if (point != std::string::npos && comma != std::string::npos) {
    text = point > comma ? without(std::move(text), ",")
                         : replaced(without(std::move(text), "."), ',', '.');
  } else if (comma != std::string::npos) {
    text = replaced(std::move(text), ',', '.');
  }
  // The whole text must match, so trailing words are an error. Infinity and NaN are let through,
  // and callers that need a finite number test for it themselves.
  static const utils::Regex grammar(
      R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|[+-]?(?:inf|infinity|nan))",
      {.utf = false, .caseless = true});
  if (grammar.full_match(text)) {
    if (std::optional<double> number = utils::parse_float(text, utils::NonFinite::accept)) {
      return *number;
    }
  }
  throw NumberFormatError("could not convert string to float: '" + utils::quoted_prefix(text) +
                          "'");
}

int64_t CSVService::to_int(const json& value, int64_t default_value) {
  if (value.is_null()) return default_value;
  // Integers are returned directly, because a trip through double loses exactness above 2^53.
  if (value.is_number_integer()) return value.get<int64_t>();
  const double number = to_float(value, static_cast<double>(default_value));
  // "2,5" gives 2 and "3,5" gives 4.
  const double rounded = std::nearbyint(number);  // ties to even
  // The limit lies just under 2^63, about 9.22e18; casting a larger double to int64_t would be
  // undefined behaviour.
  if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) {
    throw NumberFormatError("cannot convert float " + utils::float_repr(number) + " to integer");
  }
  return static_cast<int64_t>(rounded);
}

// Anything outside TRUE_WORDS is false, including a blank cell and an unknown word; nothing is
// reported as invalid.
bool CSVService::to_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::string word = utils::lower(safe_str(value));
  return std::find(TRUE_WORDS.begin(), TRUE_WORDS.end(), word) != TRUE_WORDS.end();
}

// Keeps the code in front of a label: "S1 - Sujeta" gives "S1". The cut is at the first space or
// dash, so a code must contain neither. Text that begins with one has no code before it and comes
// back whole.
std::string CSVService::strip_label(const json& value) {
  const std::string text = safe_str(value);
  std::size_t end = 0;
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t stop, int32_t c) {
    const auto code = static_cast<char32_t>(c);
    if (c >= 0 &&
        (utils::is_space(code) || std::find(DASHES.begin(), DASHES.end(), code) != DASHES.end())) {
      return false;
    }
    end = stop;
    return begin < stop;
  });
  return end == 0 ? text : text.substr(0, end);
}

// On success the message holds the check letter for the NIE and eight-digit forms and is empty for
// the letter forms. Case, spaces and hyphens don't matter: "12345678-z" is checked as "12345678Z".
NifCheck CSVService::validate_spanish_nif(const json& nif) {
  if (!utils::truthy(nif)) return {false, "NIF is required"};
  const std::string clean =
      without(without(utils::strip(utils::upper(utils::to_str(nif))), " "), "-");
  // Decoded so that length and positions count characters; an accented letter takes two bytes in
  // UTF-8.
  const std::u32string chars = utils::decode_utf8(clean);
  if (chars.size() != NIF_LENGTH) {
    return {false, "NIF must be 9 characters, got " + std::to_string(chars.size())};
  }
  auto digits = [&](std::size_t from, std::size_t count) {
    return std::all_of(chars.begin() + from, chars.begin() + from + count,
                       [](char32_t c) { return utils::is_ascii_digit(c); });
  };
  // Byte offsets equal character offsets only while everything before them is ASCII, so call this
  // after digits() has passed for the same range.
  auto ascii = [&](std::size_t from, std::size_t count) { return clean.substr(from, count); };
  const char32_t first = chars[0];
  // The ASCII test must come before the cast: U+0158 cut down to one byte would look like X.
  const std::size_t prefix =
      first < 0x80 ? NIE_PREFIXES.find(static_cast<char>(first)) : std::string_view::npos;
  if (prefix != std::string_view::npos) {
    if (!digits(1, 7)) return {false, "NIE must have 7 digits after the prefix letter"};
    // The prefix counts as a digit, X as 0, Y as 1 and Z as 2, so Y1234567 is checked as 11234567.
    const char expected = check_letter(std::to_string(prefix) + ascii(1, 7));
    if (chars[8] != static_cast<char32_t>(expected)) {
      return {false, std::string("Invalid NIE checksum. Expected letter: ") + expected};
    }
    return {true, std::string(1, expected)};
  }
  if (first < 0x80 && LETTER_FORMS.find(static_cast<char>(first)) != std::string_view::npos) {
    if (!digits(1, 7)) return {false, "CIF must have 7 digits after the letter"};
    if (!utils::validate_nif(clean)) return {false, "Invalid CIF/NIF control character"};
    return {true, ""};
  }
  if (!digits(0, 8)) return {false, "NIF must start with 8 digits"};
  // Accepts letters beyond ASCII too; such a letter then fails the comparison with the expected
  // one.
  if (!utils::is_alpha(chars[8])) return {false, "NIF must end with a letter"};
  const char expected = check_letter(ascii(0, 8));
  if (chars[8] != static_cast<char32_t>(expected)) {
    return {false, std::string("Invalid NIF checksum. Expected letter: ") + expected};
  }
  return {true, std::string(1, expected)};
}

}  // namespace qv::services
