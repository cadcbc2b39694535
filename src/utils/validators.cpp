/*
 * The tax-ID checks first remove the separators people type, then test the shape of what is left,
 * and compute a check character where the number has one. The shape test has to come first,
 * because the arithmetic indexes fixed positions and subtracts '0' without checking either.
 * Patterns are function-local statics, compiled at the first call and reused afterwards.
 */
#include "utils/validators.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/regex.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {

namespace {

// A pattern that must match a whole text, over bytes: "\d" is an ASCII digit only.
class WholeMatch {
 public:
  explicit WholeMatch(std::string_view pattern) : regex_(pattern, {.utf = false}) {}
  bool operator()(std::string_view text) const { return regex_.full_match(text); }

 private:
  Regex regex_;
};

constexpr std::string_view CIF_CONTROL_LETTERS = "JABCDEFGHI";
constexpr std::array<std::string_view, 15> EIN_INVALID_PREFIXES = {
    "00", "07", "08", "09", "17", "18", "19", "28", "29", "49", "69", "70", "78", "79", "89"};
constexpr std::array<int, 7> GB_VAT_WEIGHTS = {8, 7, 6, 5, 4, 3, 2};

// The empty text needs its own test, since all_of answers true for it.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c); });
}

// Takes digits only, and at most nine of them, or the int could overflow; the callers pass two,
// seven or eight.
int digits_value(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string erase_chars(std::string text, std::string_view chars) {
  std::erase_if(text, [chars](char c) { return chars.find(c) != std::string_view::npos; });
  return text;
}

// White space, dots, slashes and hyphens removed, upper-cased, then `prefix` once from the front.
std::string compact(std::string_view value, std::string_view prefix = {}) {
  // Cleaning and upper-casing come before the prefix test, so "de-136 695 976" loses its "DE" as
  // well.
  std::string out = upper(erase_chars(remove_spaces(value), "./-"));
  if (!prefix.empty() && out.starts_with(prefix)) {
    out.erase(0, prefix.size());
  }
  return out;
}

// 12345678 mod 23 is 14, and the letter at index 14 is Z.
bool dni_letter_ok(std::string_view number, char letter) {
  return DNI_LETTERS[static_cast<std::size_t>(digits_value(number) % 23)] == letter;
}

bool validate_dni_letter(const std::string& dni) { return dni_letter_ok(dni.substr(0, 8), dni[8]); }

// X, Y and Z count as a leading 0, 1 and 2: X1234567 becomes 01234567, whose remainder 19 gives L.
bool validate_nie_letter(const std::string& nie) {
  const std::string number =
      std::to_string(std::string_view("XYZ").find(nie[0])) + nie.substr(1, 7);
  return dni_letter_ok(number, nie[8]);
}

// Control character of Orden EHA/451/2008.
bool validate_cif_control(const std::string& cif) {
  // Digits at odd positions are doubled and their own digits added. For A58818501 the sum is
  // 1+8+7+1+7+5+0 = 29, so the control digit is 1 and its letter A.
  int sum = 0;
  for (std::size_t i = 1; i <= 7; ++i) {
    const int digit = cif[i] - '0';
    if (i % 2 == 1) {
      const int doubled = 2 * digit;
      sum += doubled / 10 + doubled % 10;
    } else {
      sum += digit;
    }
  }
  // The outer modulus turns 10 into 0 when the sum ends in 0.
  const int control_digit = (10 - sum % 10) % 10;
  const char control_letter = CIF_CONTROL_LETTERS[static_cast<std::size_t>(control_digit)];
  const char entity = cif[0];
  const char last = cif[8];
  const bool digit_ok = last == static_cast<char>('0' + control_digit);
  const bool letter_ok = last == control_letter;
  // The entity letter decides the form of the control: a digit for the first group, a letter for
  // the second, either for the rest.
  if (std::string_view("ABEH").find(entity) != std::string_view::npos) {
    return digit_ok;
  }
  if (std::string_view("NPQRSW").find(entity) != std::string_view::npos) {
    return letter_ok;
  }
  return digit_ok || letter_ok;
}

}  // namespace

bool validate_nif(std::string_view nif) {
  static const WholeMatch dni("\\d{8}[A-Z]");
  static const WholeMatch nie("[XYZ]\\d{7}[A-Z]");
  static const WholeMatch klm("[KLM]\\d{7}[A-Z]");
  static const WholeMatch cif("[ABCDEFGHJNPQRSUVW]\\d{7}[0-9A-J]");
  // Inside the text only hyphens and plain spaces go; a tab between the parts stays and fails the
  // patterns.
  const std::string clean = upper(erase_chars(strip(nif), "- "));
  // The four patterns start with different characters, so at most one can match and their order
  // does not matter.
  if (dni(clean)) {
    return validate_dni_letter(clean);
  }
  if (nie(clean)) {
    return validate_nie_letter(clean);
  }
  if (klm(clean)) {
    // The leading K, L or M takes no part in the sum, unlike the letter of a NIE.
    return dni_letter_ok(std::string_view(clean).substr(1, 7), clean[8]);
  }
  return cif(clean) && validate_cif_control(clean);
}

bool validate_plain_tax_id(std::string_view value) {
  static const WholeMatch shape("[A-Z0-9-]{2,20}");
  // The length limit applies after the spaces are gone; hyphens stay and count.
  return shape(upper(erase_chars(strip(value), " ")));
}

bool validate_de_vat(std::string_view value) {
  static const WholeMatch shape("[1-9]\\d{8}");
  const std::string digits = compact(value, "DE");
  if (!shape(digits)) {
    return false;
  }
  // ISO 7064 MOD 11,10.
  int product = 10;
  // For 136695976 the product runs 2, 10, 1, 3, 4, 7, 1, 5, and 11 - 5 gives the last digit, 6.
  for (std::size_t i = 0; i < 8; ++i) {
    int total = (digits[i] - '0' + product) % 10;
    // Counting 0 as 10 keeps the product between 1 and 10.
    if (total == 0) {
      total = 10;
    }
    product = (2 * total) % 11;
  }
  return (11 - product) % 10 == digits[8] - '0';
}

bool validate_de_steuernummer(std::string_view value) {
  if (std::any_of(value.begin(), value.end(), [](char c) { return is_ascii_letter(c); })) {
    return false;
  }
  // Slashes between the groups go here: "12/345/67890" leaves 10 digits.
  const std::string digits = compact(value);
  if (!all_digits(digits)) {
    return false;
  }
  return digits.size() == 10 || digits.size() == 11 || (digits.size() == 13 && digits[4] == '0');
}

bool validate_de_tax_id(std::string_view value) {
  return validate_de_steuernummer(value) || validate_de_vat(value);
}

bool validate_gb_vat(std::string_view value) {
  static const WholeMatch government("GD[0-4]\\d{2}|HA[5-9]\\d{2}");
  std::string number = compact(value);
  if (number.starts_with("GB") || number.starts_with("XI")) {
    number.erase(0, 2);
  }
  // These numbers have letters and no check digits, so they are settled before the digit rules.
  if (government(number)) {
    return true;
  }
  // A 12-digit number carries a branch suffix.
  if (number.size() == 12 && all_digits(number)) {
    // The check digits cover the first nine digits, so the three of the branch are dropped.
    number.resize(9);
  }
  // Nine zeros would pass the modulus with a sum of 0, hence the explicit refusal.
  if (number.size() != 9 || !all_digits(number) || number == "000000000") {
    return false;
  }
  int total = 0;
  for (std::size_t i = 0; i < GB_VAT_WEIGHTS.size(); ++i) {
    total += GB_VAT_WEIGHTS[i] * (number[i] - '0');
  }
  // 1234567 has the weighted sum 112. With 82 appended the total is 194, remainder 0; with 27 it
  // is 139, remainder 42. Both are accepted.
  const int remainder = (total + digits_value(std::string_view(number).substr(7))) % 97;
  return remainder == 0 || remainder == 42;
}

bool validate_gb_company_no(std::string_view value) {
  static const WholeMatch shape("\\d{1,8}|[A-Z]{2}\\d{6}|R\\d{7}");
  const std::string number = compact(value);
  // A number of zeros alone fits the shape but is refused.
  return shape(number) && number.find_first_not_of('0') != std::string::npos;
}

bool validate_gb_tax_id(std::string_view value) {
  return validate_gb_vat(value) || validate_gb_company_no(value);
}

bool validate_us_ein(std::string_view value) {
  // Dots and slashes are kept here, unlike in compact, so a value with them fails the digit test.
  const std::string digits = erase_chars(remove_spaces(value), "-");
  if (digits.size() != 9 || !all_digits(digits)) {
    return false;
  }
  return std::find(EIN_INVALID_PREFIXES.begin(), EIN_INVALID_PREFIXES.end(),
                   std::string_view(digits).substr(0, 2)) == EIN_INVALID_PREFIXES.end();
}

bool validate_email(std::string_view email) {
  static const WholeMatch shape("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}");
  // Emptiness is tested before trimming, so spaces alone reach the pattern as an empty text and
  // fail.
  return email.empty() || shape(strip(email));
}

bool validate_phone(std::string_view phone) {
  static const WholeMatch shape("\\+?\\d{9,15}");
  return phone.empty() || shape(erase_chars(remove_spaces(phone), "-()"));
}

bool is_mail_address(std::string_view address) {
  bool blank = false;
  for_each_code_point(address, [&](std::size_t, std::size_t, int32_t c) {
    // The walk stops at the first white space, which leaves blank true; ill-formed bytes (-1) are
    // kept away from is_space.
    blank = c >= 0 && is_space(static_cast<char32_t>(c));
    return !blank;
  });
  const std::size_t at = address.find('@');
  if (blank || at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = address.substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.size() < 3) return false;
  // Starting at 1 skips a leading dot. The earliest dot found is enough: if it is the last
  // character, no other one lies between.
  const std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

}  // namespace qv::utils
