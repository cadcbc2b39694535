// Country codes: the ISO 3166-1 alpha-3 form that records store and the alpha-2 form by which
// countries are compared and tax profiles looked up, with the EU VAT-number prefixes.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::utils {

struct CountryCodePair {
  std::string_view alpha3;
  std::string_view code;  // alpha-2 code, or VAT prefix in EU_VAT_PREFIX
};

// The 26 member states of the European Union other than Spain, with their VAT-number prefix
// (the alpha-2 code, except "EL" for Greece).
inline constexpr std::array<CountryCodePair, 26> EU_VAT_PREFIX{{
    {"AUT", "AT"}, {"BEL", "BE"}, {"BGR", "BG"}, {"CYP", "CY"}, {"CZE", "CZ"}, {"DEU", "DE"},
    {"DNK", "DK"}, {"EST", "EE"}, {"GRC", "EL"}, {"FIN", "FI"}, {"FRA", "FR"}, {"HRV", "HR"},
    {"HUN", "HU"}, {"IRL", "IE"}, {"ITA", "IT"}, {"LTU", "LT"}, {"LUX", "LU"}, {"LVA", "LV"},
    {"MLT", "MT"}, {"NLD", "NL"}, {"POL", "PL"}, {"PRT", "PT"}, {"ROU", "RO"}, {"SWE", "SE"},
    {"SVN", "SI"}, {"SVK", "SK"},
}};

// Alpha-3 to alpha-2 of the 57 countries the program knows: the EU states above (Greece as
// "GR"), then 31 more.
inline constexpr std::array<CountryCodePair, 57> ISO3_TO_ISO2{{
    {"AUT", "AT"}, {"BEL", "BE"}, {"BGR", "BG"}, {"CYP", "CY"}, {"CZE", "CZ"}, {"DEU", "DE"},
    {"DNK", "DK"}, {"EST", "EE"}, {"GRC", "GR"}, {"FIN", "FI"}, {"FRA", "FR"}, {"HRV", "HR"},
    {"HUN", "HU"}, {"IRL", "IE"}, {"ITA", "IT"}, {"LTU", "LT"}, {"LUX", "LU"}, {"LVA", "LV"},
    {"MLT", "MT"}, {"NLD", "NL"}, {"POL", "PL"}, {"PRT", "PT"}, {"ROU", "RO"}, {"SWE", "SE"},
    {"SVN", "SI"}, {"SVK", "SK"}, {"ESP", "ES"}, {"GBR", "GB"}, {"USA", "US"}, {"CHE", "CH"},
    {"NOR", "NO"}, {"ISL", "IS"}, {"LIE", "LI"}, {"AND", "AD"}, {"MCO", "MC"}, {"MEX", "MX"},
    {"ARG", "AR"}, {"COL", "CO"}, {"CHL", "CL"}, {"PER", "PE"}, {"URY", "UY"}, {"BRA", "BR"},
    {"CAN", "CA"}, {"MAR", "MA"}, {"VEN", "VE"}, {"ECU", "EC"}, {"BOL", "BO"}, {"PRY", "PY"},
    {"DOM", "DO"}, {"CRI", "CR"}, {"PAN", "PA"}, {"GTM", "GT"}, {"CUB", "CU"}, {"AUS", "AU"},
    {"CHN", "CN"}, {"JPN", "JP"}, {"IND", "IN"},
}};

// The alpha-2 code of an alpha-3 or alpha-2 code: trimmed and upper-cased; a two-character
// code as it is; an alpha-3 code of the table mapped; any other text cut to its first two
// characters. A blank code gives `default_` exactly as passed.
std::string to_alpha2(std::string_view code, std::string_view default_ = "ES");

// The alpha-3 form for storage: blank is "ESP"; a known alpha-2 code (or "EL") is mapped back;
// anything else comes back trimmed and upper-cased.
std::string normalise_country(std::string_view code);

}  // namespace qv::utils
