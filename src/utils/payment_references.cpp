/*
 * Builds and checks RF references, creditor identifiers and IBANs with one mod 97-10 routine. RF
 * and creditor text first goes through normalize, so mod97 sees only 0-9 and A-Z; builders append
 * "00" as check digits and take 98 minus the remainder, while validators move the first four
 * characters to the end and expect 1. check_iban does not use normalize: it reads the text
 * character by character and refuses what normalize would silently drop, then looks up the
 * country's length before testing the check digits. The functions share no mutable state, only the
 * constant table of lengths.
 */
#include "utils/payment_references.h"

#include <algorithm>
#include <array>

#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {

namespace {

// Holds for 0 to 99 only; the callers pass 98 minus a remainder, so 2 to 98. The leading zero is
// kept: 5 gives "05".
std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Rotated mod 97-10 check shared by RF references, creditor identifiers and IBANs: the text
// from `from` on, followed by its first four characters, must leave 1.
bool rotated_check_ok(const std::string& text, std::size_t from) {
  // substr throws when `from` is past the end, so callers check the length first. A creditor
  // identifier passes 7 to skip its business code as well.
  return mod97(text.substr(from) + text.substr(0, 4)) == 1;
}

// White space dropped around an IBAN; inside it only spaces and hyphens go.
constexpr std::string_view AROUND_IBAN = " \t\r\n";

struct IbanCountry {
  std::string_view code;
  std::size_t length;
};

// The IBAN length of each country of the SWIFT IBAN registry (ISO 13616), by country code.
constexpr std::array<IbanCountry, 89> IBAN_LENGTHS = {{
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
    {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27},
    {"GT", 28}, {"HN", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26},
    {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20},
    {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20},
    {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
    {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24},
    {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25},
    {"SV", 28}, {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
    {"YE", 30},
}};
// A new country goes in at its alphabetical place, and the array size grows with it: a size too
// large leaves an empty code at the end, which fails this check too.
static_assert(std::is_sorted(IBAN_LENGTHS.begin(), IBAN_LENGTHS.end(),
                             [](const IbanCountry& a, const IbanCountry& b) {
                               return a.code < b.code;
                             }),
              "iban_length looks the codes up by binary search");

// "U+200B", or "'.' U+002E" for a visible ASCII character; "ill-formed UTF-8" for bytes that
// are no character.
std::string code_point_name(int32_t c) {
  if (c < 0) return "ill-formed UTF-8";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string hex;
  // Runs until at least four digits are written, so 0x9 gives "U+0009" and 0x1F600 gives
  // "U+1F600".
  for (int32_t rest = c; rest > 0 || hex.size() < 4; rest >>= 4) hex.insert(0, 1, HEX[rest & 0xF]);
  const std::string name = "U+" + hex;
  return c > 0x20 && c < 0x7F ? "'" + std::string(1, static_cast<char>(c)) + "' " + name : name;
}

}  // namespace

int mod97(std::string_view text) {
  int remainder = 0;
  for (char ch : text) {
    if (is_ascii_digit(ch)) {
      remainder = (remainder * 10 + (ch - '0')) % 97;
    } else {
      // 'A' is 65, so it gives 10, and 'Z' gives 35. A letter counts as two decimal digits, hence
      // the factor 100 below. Lower case would give other values, so callers upper-case first.
      const int value = static_cast<unsigned char>(ch) - 55;
      // C++ keeps the sign of a negative dividend; the check needs the mathematical remainder.
      remainder = ((remainder * 100 + value) % 97 + 97) % 97;
    }
  }
  return remainder;
}

std::string normalize(std::string_view number) {
  std::string out = upper(number);
  // Runs after the upper-casing; the other way round, lower-case letters would be lost.
  std::erase_if(out, [](char c) { return !is_ascii_digit(c) && !is_ascii_upper(c); });
  return out;
}

std::string rf_reference(std::string_view body) {
  std::string clean = normalize(body);
  if (clean.size() > RF_BODY_MAX) {
    // The end of the body is kept, so bodies that differ only before their last 21 characters
    // share a reference.
    clean.erase(0, clean.size() - RF_BODY_MAX);
  }
  if (clean.empty()) {
    return {};
  }
  // For "F12026000012" the remainder with "RF00" appended is 15, so the check digits are 98 - 15 =
  // 83.
  const int check = 98 - mod97(clean + "RF00");
  return "RF" + two_digits(check) + clean;
}

std::string invoice_payment_reference(std::string_view full_number) {
  return rf_reference(full_number);
}

bool is_valid_rf(std::string_view reference) {
  const std::string ref = normalize(reference);
  // The length test comes first because it makes reading ref[2] and ref[3] valid.
  if (ref.size() < 5 || ref.size() > 4 + RF_BODY_MAX || !ref.starts_with("RF") ||
      !is_ascii_digit(ref[2]) || !is_ascii_digit(ref[3])) {
    return false;
  }
  return rotated_check_ok(ref, 4);
}

std::string rf_body(std::string_view reference) {
  const std::string ref = normalize(reference);
  return is_valid_rf(ref) ? ref.substr(4) : std::string();
}

std::string format_reference(std::string_view reference) {
  const std::string ref = normalize(reference);
  std::string out;
  for (std::size_t i = 0; i < ref.size(); i += 4) {
    if (i > 0) {
      out += ' ';
    }
    // substr shortens the last block when fewer than four characters remain: "RF83F12026000012"
    // gives "RF83 F120 2600 0012", and 18 characters would end in a block of two.
    out += ref.substr(i, 4);
  }
  return out;
}

std::vector<std::string> find_rf_references(std::string_view text) {
  const std::string compact = normalize(text);
  std::vector<std::string> found;
  // Every position where "RF", two digits and one more character begin, overlaps included.
  for (std::size_t i = 0; i + 5 <= compact.size(); ++i) {
    if (compact.compare(i, 2, "RF") != 0 || !is_ascii_digit(compact[i + 2]) ||
        !is_ascii_digit(compact[i + 3])) {
      continue;
    }
    const std::string candidate = compact.substr(i, 4 + RF_BODY_MAX);
    // With separators gone, the words after a reference run into it, so its end is found by trial,
    // longest prefix first. "RF83F12026000012 PAGO" compacts to 20 characters; lengths 20 to 17
    // fail the check and 16 passes.
    for (std::size_t length = candidate.size(); length >= 5; --length) {
      std::string prefix = candidate.substr(0, length);
      if (is_valid_rf(prefix)) {
        if (std::find(found.begin(), found.end(), prefix) == found.end()) {
          found.push_back(std::move(prefix));
        }
        break;
      }
    }
  }
  return found;
}

std::string creditor_identifier(std::string_view nif, std::string_view suffix,
                                std::string_view country) {
  const std::string nif_n = normalize(nif);
  // Only upper-cased, not normalised: a country with a space or hyphen around it fails the length
  // test below.
  const std::string country_u = upper(country);
  // The check digits are only defined over a two-letter country code.
  if (nif_n.empty() || country_u.size() != 2 || !is_ascii_upper(country_u[0]) ||
      !is_ascii_upper(country_u[1])) {
    return {};
  }
  std::string suffix_n = normalize(suffix);
  if (suffix_n.empty()) {
    suffix_n = "000";
  }
  suffix_n = suffix_n.substr(0, 3);
  // Short codes are filled with zeros on the left, so "7" gives "007"; longer ones were cut to
  // their first three characters above.
  suffix_n.insert(0, 3 - suffix_n.size(), '0');
  // The business code stays out of the sum, so one NIF and country have the same check digits
  // under every suffix.
  const int check = 98 - mod97(nif_n + country_u + "00");
  return country_u + two_digits(check) + suffix_n + nif_n;
}

bool is_valid_creditor_identifier(std::string_view identifier) {
  const std::string ident = normalize(identifier);
  // Eight is the least that holds country, check digits, business code and one character of the
  // NIF.
  if (ident.size() < 8 || !is_ascii_digit(ident[2]) || !is_ascii_digit(ident[3])) {
    return false;
  }
  return rotated_check_ok(ident, 7);
}

std::size_t iban_length(std::string_view country) {
  const auto* found = std::lower_bound(
      IBAN_LENGTHS.begin(), IBAN_LENGTHS.end(), country,
      [](const IbanCountry& entry, std::string_view code) { return entry.code < code; });
  // The search stops at the first code not below the one asked for, so "AC" lands on "AD"; without
  // the equality test it would get Andorra's length. Codes must be upper-case.
  return found != IBAN_LENGTHS.end() && found->code == country ? found->length : 0;
}

bool iban_is_blank(std::string_view text) {
  return text.find_first_not_of(AROUND_IBAN) == std::string_view::npos;
}

IbanCheck check_iban(std::string_view text) {
  const auto refuse = [](std::string why) { return IbanCheck{"", std::move(why)}; };
  if (iban_is_blank(text)) return refuse("the IBAN is empty");
  const std::size_t first = text.find_first_not_of(AROUND_IBAN);
  const std::string_view given = text.substr(first, text.find_last_not_of(AROUND_IBAN) - first + 1);

  std::string iban;
  // Characters are counted from the start of the text as given; what is trimmed is ASCII.
  std::size_t position = first;
  // Stays empty while every character is accepted, so it also serves as the flag tested after the
  // walk.
  std::string bad;
  for_each_code_point(given, [&](std::size_t, std::size_t, int32_t c) {
    ++position;
    if (c == ' ' || c == '-') return true;
    // The range test must precede the casts to char: U+0141 cut to one byte would be 0x41, an "A".
    if (c >= 0 && c < 0x80 && (is_ascii_letter(char(c)) || is_ascii_digit(char(c)))) {
      iban += static_cast<char>(is_ascii_lower(char(c)) ? c - 'a' + 'A' : c);
      return true;
    }
    bad = "character " + std::to_string(position) + " (" + code_point_name(c) +
          ") is not a Latin letter, a digit, a space or a hyphen";
    return false;
  });
  if (!bad.empty()) return refuse(bad);
  if (iban.size() < 4 || !is_ascii_upper(iban[0]) || !is_ascii_upper(iban[1]) ||
      !is_ascii_digit(iban[2]) || !is_ascii_digit(iban[3])) {
    return refuse("an IBAN starts with two letters of a country code and two check digits");
  }
  const std::string country = iban.substr(0, 2);
  const std::size_t length = iban_length(country);
  // Must come before the length comparison, which would otherwise report that the country's IBANs
  // have 0 characters.
  if (length == 0) return refuse(country + " is not a country code of the IBAN registry");
  if (iban.size() != length) {
    return refuse("an IBAN of " + country + " has " + std::to_string(length) + " characters, not " +
                  std::to_string(iban.size()));
  }
  const std::string_view digits = std::string_view(iban).substr(2, 2);
  // The range is tested apart because 00, 01 and 99 leave the same remainders as 97, 98 and 02 and
  // could pass the mod 97 check. Comparing as text works since both sides have two digits.
  if (digits < "02" || digits > "98" || !rotated_check_ok(iban, 4)) {
    return refuse("the check digits " + std::string(digits) + " do not match the account");
  }
  return {std::move(iban), ""};
}

// "F1-2026-000012" and "f1 2026 000012" both give "F12026000012", so separators and case do not
// hinder a match.
std::string reference_for_lookup(std::string_view text) { return normalize(text); }

}  // namespace qv::utils
