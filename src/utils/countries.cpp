/*
 * Converts country codes between their two- and three-letter forms by searching one table, after
 * trimming and upper-casing the input. The lookups answer an empty view for an unknown code, and
 * each public function then chooses its own fallback.
 */
#include "utils/countries.h"

#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

std::string_view alpha2_of(std::string_view alpha3) {
  for (const auto& row : ISO3_TO_ISO2) {
    if (row.alpha3 == alpha3) {
      return row.code;
    }
  }
  return {};
}

std::string_view alpha3_of(std::string_view alpha2) {
  // Greece's VAT prefix stores as Greece too.
  if (alpha2 == "EL") {
    return "GRC";
  }
  for (const auto& row : ISO3_TO_ISO2) {
    if (row.code == alpha2) {
      return row.alpha3;
    }
  }
  return {};
}

}  // namespace

std::string to_alpha2(std::string_view code, std::string_view default_) {
  const std::string clean = upper(strip(code));
  if (clean.empty()) {
    return std::string(default_);
  }
  // Not looked up, so "el" gives "EL" while "GRC" gives "GR".
  if (char_count(clean) == 2) {
    return clean;
  }
  const std::string_view known = alpha2_of(clean);
  // An unknown "XYZ" becomes "XY".
  return known.empty() ? first_chars(clean, 2) : std::string(known);
}

std::string normalise_country(std::string_view code) {
  const std::string clean = upper(strip(code));
  if (clean.empty()) {
    return "ESP";
  }
  // An unknown pair such as "ZZ" is kept as it is.
  if (char_count(clean) == 2) {
    const std::string_view known = alpha3_of(clean);
    return known.empty() ? clean : std::string(known);
  }
  return clean;
}

}  // namespace qv::utils
