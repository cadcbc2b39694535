/*
 * Checks the tax rules chosen by country: which profile a country code selects, what that profile
 * contains, and how tax numbers are judged under it. Expected values are written as tables of
 * cases, and each failure prints its input. The profile fields explain later tests: whether an
 * issuer number is required decides if an identifier starting with a tilde is accepted, and
 * whether a secondary number exists decides how strictly one is checked. A country without a
 * profile of its own gets a shared generic one, recognisable by its empty country.
 */
#include "config/tax_profiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qv::config {
namespace {

TEST(TaxProfiles, LookupByCountryCode) {
  struct Case {
    std::string country;
    std::string profile;
  };
  // Blank input means Spain, while an unknown country gives the generic profile, shown as an empty
  // string. Case and outer spaces do not matter. DEN gives DE and USX gives US, so in these cases
  // the first two letters decide, and a single E is not enough for Spain.
  const Case cases[] = {
      {"", "ES"},    {"   ", "ES"},  {"es", "ES"},  {"ES", "ES"}, {"ESP", "ES"},
      {"esp", "ES"}, {" ES ", "ES"}, {"DEU", "DE"}, {"de", "DE"}, {"GBR", "GB"},
      {"GB", "GB"},  {"USA", "US"},  {"FRA", ""},   {"FR", ""},   {"EL", ""},
      {"GRC", ""},   {"DEN", "DE"},  {"USX", "US"}, {"XX", ""},   {"E", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_profile(c.country).country, c.profile) << "'" << c.country << "'";
  }
  EXPECT_EQ(get_profile().country, "ES");
  // Compares addresses: two unknown countries share one generic object rather than each getting a
  // copy.
  EXPECT_EQ(&get_profile("FRA"), &get_profile("JPN"));
}

// The five profiles, every field, in the bridge's form.
TEST(TaxProfiles, ProfilesAreTheCountriesRules) {
  // The FRA row stands for the generic profile, hence its empty country and its null rates.
  const std::pair<std::string, std::string> expected[] = {
      {"ESP",
       R"({"country":"ES","primary_id":{"key":"tax_id_es","label":"NIF","placeholder":"12345678Z"},)"
       R"("secondary_id":null,"customer_id_required":true,"issuer_id_required":true,)"
       R"("vat_registration":false,"tax_name":{"key":"tax_name_es","label":"IVA"},)"
       R"("rates":[21.0,10.0,4.0,0.0],"default_rate":21.0,"withholding":true,"recargo":true,)"
       R"("simplified_limit":400,"currency":"EUR","date_format":"dd/mm/yyyy","paper":"A4"})"},
      {"DEU",
       R"({"country":"DE","primary_id":{"key":"tax_id_de","label":"Steuernummer / USt-IdNr.",)"
       R"("placeholder":"12/345/67890"},"secondary_id":{"key":"tax_id_de_vat","label":"USt-IdNr.",)"
       R"("placeholder":"DE123456789"},"customer_id_required":false,"issuer_id_required":true,)"
       R"("vat_registration":true,"tax_name":{"key":"tax_name_de","label":"USt."},)"
       R"("rates":[19.0,7.0,0.0],"default_rate":19.0,"withholding":false,"recargo":false,)"
       R"("simplified_limit":250,"currency":"EUR","date_format":"dd.mm.yyyy","paper":"A4"})"},
      {"GBR",
       R"({"country":"GB","primary_id":{"key":"tax_id_gb","label":"VAT Reg. No. / Company No.",)"
       R"("placeholder":"GB123456789"},"secondary_id":{"key":"tax_id_gb_company",)"
       R"("label":"Company No.","placeholder":"01234567"},"customer_id_required":false,)"
       R"("issuer_id_required":false,"vat_registration":true,)"
       R"("tax_name":{"key":"tax_name_vat","label":"VAT"},"rates":[20.0,5.0,0.0],)"
       R"("default_rate":20.0,"withholding":false,"recargo":false,"simplified_limit":250,)"
       R"("currency":"GBP","date_format":"dd/mm/yyyy","paper":"A4"})"},
      {"USA",
       R"({"country":"US","primary_id":{"key":"tax_id_us","label":"EIN","placeholder":"12-3456789"},)"
       R"("secondary_id":null,"customer_id_required":false,"issuer_id_required":false,)"
       R"("vat_registration":false,"tax_name":{"key":"tax_name_us","label":"Sales tax"},)"
       R"("rates":null,"default_rate":0.0,"withholding":false,"recargo":false,)"
       R"("simplified_limit":null,"currency":"USD","date_format":"mm/dd/yyyy","paper":"Letter"})"},
      {"FRA",
       R"({"country":"","primary_id":{"key":"tax_id","label":"Tax ID","placeholder":""},)"
       R"("secondary_id":null,"customer_id_required":true,"issuer_id_required":true,)"
       R"("vat_registration":false,"tax_name":{"key":"tax_name_vat","label":"VAT"},)"
       R"("rates":null,"default_rate":0.0,"withholding":false,"recargo":false,)"
       R"("simplified_limit":null,"currency":"EUR","date_format":"dd/mm/yyyy","paper":"A4"})"},
  };
  for (const auto& [country, dict] : expected) {
    // Compares the serialised text, so the field order and number forms count as well as the
    // values. Rates print as 21.0 but the limit as 400, and a value that does not apply prints as
    // null. The expected order is not alphabetical, so to_dict() needs a JSON type that keeps
    // insertion order.
    EXPECT_EQ(get_profile(country).to_dict().dump(), dict) << country;
  }
}

TEST(TaxProfiles, ValidateTaxIdUsesTheCountrysCheck) {
  struct Case {
    std::string value;
    std::string country;
    bool secondary;
    bool valid;
  };
  // The Spanish letter is the number modulo 23: 12345678 leaves 14, which maps to Z, so the same
  // number with A fails. The German and British primary checks accept either kind of number, while
  // the secondary check accepts only the second kind. Where a profile has no secondary number, the
  // secondary check refuses any value tried here.
  const Case cases[] = {
      {"12345678Z", "ESP", false, true},
      {"12345678z", "", false, true},
      {"12345678A", "ES", false, false},
      {"", "ESP", false, false},
      {"12345678Z", "ESP", true, false},  // Spain has no secondary ID
      {"12/345/67890", "DEU", false, true},
      {"DE136695976", "DEU", false, true},
      {"DE136695976", "DEU", true, true},
      {"12/345/67890", "DEU", true, false},
      {"GB980780684", "GBR", false, true},
      {"01234567", "GB", false, true},
      {"01234567", "GBR", true, true},
      {"GB980780684", "GBR", true, false},
      {"12-3456789", "USA", false, true},
      {"07-3456789", "USA", false, false},
      {"12-3456789", "USA", true, false},
      {"FR-12345", "FRA", false, true},  // generic 2-to-20 rule
      {"F", "FRA", false, false},
      {"FR-12345", "FRA", true, false},
      {"~17", "GBR", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_tax_id(c.value, c.country, c.secondary), c.valid)
        << c.value << " " << c.country << " " << c.secondary;
  }
  EXPECT_TRUE(validate_tax_id("12345678Z"));
}

TEST(TaxProfiles, CustomerIdCountry) {
  struct Case {
    std::string issuer;
    std::string customer;
    std::string expected;
  };
  // A Spanish issuer, blank included, gives ESP whatever the customer's country is. Otherwise the
  // customer's country is used, trimmed but with its case kept, so " fra " becomes "fra". If that
  // is blank, the issuer's value comes back exactly as given, with the leading space of " DEU"
  // intact.
  const Case cases[] = {
      {"ESP", "DEU", "ESP"}, {"ES", "FRA", "ESP"},  {"", "GBR", "ESP"},
      {" es ", "", "ESP"},   {"DEU", "", "DEU"},    {"GBR", " fra ", "fra"},
      {"FRA", "", "FRA"},    {"GBR", "USA", "USA"}, {" DEU", "  ", " DEU"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customer_id_country(c.issuer, c.customer), c.expected)
        << "'" << c.issuer << "' '" << c.customer << "'";
  }
}

TEST(TaxProfiles, IssuerIdOk) {
  // These are the countries whose profile does not require an issuer number. Only there does an
  // identifier starting with a tilde pass, and leading spaces before it are tolerated.
  for (const std::string country : {"GBR", "GB", "USA", "us"}) {
    EXPECT_TRUE(issuer_id_ok("~1A2B3C4D", country)) << country;
    EXPECT_TRUE(issuer_id_ok("  ~7", country)) << country;
  }
  for (const std::string country : {"ESP", "", "DEU", "FRA"}) {
    EXPECT_FALSE(issuer_id_ok("~1A2B3C4D", country)) << country;
  }
  // A blank identifier fails even where no number is required, so an issuer without one still
  // needs the tilde form.
  for (const std::string country : {"ESP", "", "DEU", "GBR", "USA", "FRA"}) {
    EXPECT_FALSE(issuer_id_ok("", country)) << country;
    EXPECT_FALSE(issuer_id_ok("  ", country)) << country;
  }
  EXPECT_TRUE(issuer_id_ok("B12345674", ""));
  EXPECT_TRUE(issuer_id_ok("B12345674", "ESP"));
  // The last digit is a check digit. For 1234567 the doubled odd places give 2, 6, 1 and 5, the
  // even places 2, 4 and 6, in total 26, so the digit is 4 and a 5 is refused.
  EXPECT_FALSE(issuer_id_ok("B12345675", "ESP"));
  EXPECT_TRUE(issuer_id_ok("12/345/67890", "DEU"));
  EXPECT_TRUE(issuer_id_ok("12-3456789", "USA"));
  EXPECT_TRUE(issuer_id_ok("ABC123", "FRA"));
}

TEST(TaxProfiles, SecondaryIdOk) {
  // The secondary number is optional, so blank passes everywhere, unlike the issuer number above.
  for (const std::string country : {"ESP", "DEU", "GBR", "USA", "FRA", ""}) {
    EXPECT_TRUE(secondary_id_ok("", country)) << country;
    EXPECT_TRUE(secondary_id_ok("   ", country)) << country;
  }
  // These profiles have no secondary number, so the value is treated as free text of up to 30
  // characters. validate_tax_id, by contrast, refuses a secondary value for the same countries.
  for (const std::string country : {"FRA", "ESP", "USA"}) {
    EXPECT_TRUE(secondary_id_ok(std::string(30, '#'), country)) << country;
    EXPECT_FALSE(secondary_id_ok(std::string(31, '#'), country)) << country;
    // 34 characters in total, but the outer spaces are removed before counting, which leaves 30.
    EXPECT_TRUE(secondary_id_ok("  " + std::string(30, 'x') + "  ", country)) << country;
  }
  std::string thirty_enye;
  // Each ñ takes two bytes in UTF-8, so the string is 60 bytes long and would fail a limit counted
  // in bytes.
  for (int i = 0; i < 30; ++i) thirty_enye += "ñ";
  EXPECT_TRUE(secondary_id_ok(thirty_enye, "FRA"));  // characters, not bytes
  // Germany and Britain do define a secondary number, so here its own format applies instead of
  // the length limit.
  EXPECT_TRUE(secondary_id_ok("DE136695976", "DEU"));
  EXPECT_FALSE(secondary_id_ok("12/345/67890", "DEU"));
  EXPECT_TRUE(secondary_id_ok(" 01234567 ", "GBR"));
  EXPECT_FALSE(secondary_id_ok("GB980780684", "GBR"));
}

}  // namespace
}  // namespace qv::config
