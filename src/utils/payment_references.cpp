#include "utils/payment_references.h"

#include <algorithm>

#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {

namespace {

std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Rotated mod 97-10 check shared by RF references, creditor identifiers and IBANs: the text
// from `from` on, followed by its first four characters, must leave 1.
bool rotated_check_ok(const std::string& text, std::size_t from) {
  return mod97(text.substr(from) + text.substr(0, 4)) == 1;
}

}  // namespace

int mod97(std::string_view text) {
  int remainder = 0;
  for (char ch : text) {
    if (is_ascii_digit(ch)) {
      remainder = (remainder * 10 + (ch - '0')) % 97;
    } else {
      const int value = static_cast<unsigned char>(ch) - 55;
      // C++ keeps the sign of a negative dividend; the check needs the mathematical remainder.
      remainder = ((remainder * 100 + value) % 97 + 97) % 97;
    }
  }
  return remainder;
}

std::string normalize(std::string_view number) {
  std::string out = upper(number);
  std::erase_if(out, [](char c) { return !is_ascii_digit(c) && !is_ascii_upper(c); });
  return out;
}

std::string rf_reference(std::string_view body) {
  std::string clean = normalize(body);
  if (clean.size() > RF_BODY_MAX) {
    clean.erase(0, clean.size() - RF_BODY_MAX);
  }
  if (clean.empty()) {
    return {};
  }
  const int check = 98 - mod97(clean + "RF00");
  return "RF" + two_digits(check) + clean;
}

std::string invoice_payment_reference(std::string_view full_number) {
  return rf_reference(full_number);
}

bool is_valid_rf(std::string_view reference) {
  const std::string ref = normalize(reference);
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
  suffix_n.insert(0, 3 - suffix_n.size(), '0');
  const int check = 98 - mod97(nif_n + country_u + "00");
  return country_u + two_digits(check) + suffix_n + nif_n;
}

bool is_valid_creditor_identifier(std::string_view identifier) {
  const std::string ident = normalize(identifier);
  if (ident.size() < 8 || !is_ascii_digit(ident[2]) || !is_ascii_digit(ident[3])) {
    return false;
  }
  return rotated_check_ok(ident, 7);
}

bool is_valid_iban(std::string_view iban) {
  const std::string value = normalize(iban);
  if (value.size() < 15 || value.size() > 34 || !is_ascii_upper(value[0]) ||
      !is_ascii_upper(value[1]) || !is_ascii_digit(value[2]) || !is_ascii_digit(value[3])) {
    return false;
  }
  return rotated_check_ok(value, 4);
}

std::string clean_iban(std::string_view text) {
  std::string cleaned = upper(strip(text));
  std::erase_if(cleaned, [](char c) { return c == ' ' || c == '-'; });
  return cleaned;
}

bool iban_form_ok(std::string_view cleaned) {
  const std::u32string points = decode_utf8(cleaned);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!(i < 2 ? is_alpha(points[i]) : is_alnum(points[i]))) return false;
  }
  return true;
}

bool iban_checks_out(std::string_view value) {
  if (value.starts_with("ES") && value.size() != 24) return false;
  return is_valid_iban(value);
}

bool is_sepa_iban(std::string_view cleaned) {
  const bool ascii = std::all_of(cleaned.begin(), cleaned.end(),
                                 [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); });
  return ascii && iban_checks_out(cleaned);
}

std::string reference_for_lookup(std::string_view text) { return normalize(text); }

}  // namespace qv::utils
