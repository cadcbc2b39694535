/*
 * Checks the conversion between two-letter and three-letter country codes and the two tables
 * behind it. The conversions are tried on fixed cases and on each table row in both directions.
 * The tables' codes are compared with the iso-codes data installed on the machine, so that test
 * needs the package's JSON file, and their row order with lists written out here.
 */
#include "utils/countries.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::utils {
namespace {

// Blank input gives the default exactly as passed, even " es ". A known three-letter code is
// looked up after trimming; other text is upper-cased and cut to two characters, so "XYZ" gives
// "XY". "ñu" shows that characters count, not bytes: ñ takes two bytes in UTF-8.
TEST(Countries, ToAlpha2) {
  struct Case {
    std::string code;
    std::string default_;
    std::string expected;
  };
  const Case cases[] = {
      {"", "ES", "ES"},    {"   ", "ES", "ES"},    {"", "", ""},        {"", " es ", " es "},
      {"deu", "ES", "DE"}, {" GRC ", "ES", "GR"},  {"EL", "ES", "EL"},  {"XX", "ES", "XX"},
      {"XYZ", "ES", "XY"}, {"España", "ES", "ES"}, {"E", "ES", "E"},    {"ñu", "ES", "ÑU"},
      {"gbr", "ES", "GB"}, {"USA", "ES", "US"},    {"ESP", "ES", "ES"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_alpha2(c.code, c.default_), c.expected) << "'" << c.code << "'";
  }
  EXPECT_EQ(to_alpha2(""), "ES");
}

// Blank means Spain here. Unlike to_alpha2, an unknown code is upper-cased but not cut: "Spain"
// becomes "SPAIN".
TEST(Countries, NormaliseCountry) {
  struct Case {
    std::string code;
    std::string expected;
  };
  const Case cases[] = {
      {"", "ESP"},        {"  ", "ESP"},   {"es", "ESP"}, {"GR", "GRC"},
      {"EL", "GRC"},      {"fr", "FRA"},   {"XX", "XX"},  {"deu", "DEU"},
      {"Spain", "SPAIN"}, {" gb ", "GBR"}, {"x", "X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_country(c.code), c.expected) << "'" << c.code << "'";
  }
}

TEST(Countries, Alpha2RoundTripsThroughStorage) {
  for (const auto& row : ISO3_TO_ISO2) {
    EXPECT_EQ(normalise_country(row.code), row.alpha3);
    EXPECT_EQ(to_alpha2(normalise_country(row.code)), row.code);
  }
  // "EL" is accepted for Greece but does not survive the trip: it is stored as "GRC", which reads
  // back as "GR".
  EXPECT_EQ(to_alpha2(normalise_country("EL")), "GR");
}

TEST(Countries, TablesFollowIso3166) {
  const auto iso = nlohmann::json::parse(
      qv::testing::read_file("/usr/share/iso-codes/json/iso_3166-1.json"))["3166-1"];
  std::map<std::string, std::string> alpha2_of;
  for (const auto& entry : iso) {
    alpha2_of[entry["alpha_3"].get<std::string>()] = entry["alpha_2"].get<std::string>();
  }
  for (const auto& row : ISO3_TO_ISO2) {
    // A code the ISO data lacks yields an empty string from the map, which fails against a
    // two-letter code.
    EXPECT_EQ(alpha2_of[std::string(row.alpha3)], row.code) << row.alpha3;
  }
  for (const auto& row : EU_VAT_PREFIX) {
    // Greece's VAT prefix is EL although its ISO code is GR; the other prefixes equal the ISO
    // code.
    const std::string expected = row.alpha3 == "GRC" ? "EL" : alpha2_of[std::string(row.alpha3)];
    EXPECT_EQ(row.code, expected) << row.alpha3;
  }
}

TEST(Countries, TableOrder) {
  const std::vector<std::string> eu = {
      "AUT", "BEL", "BGR", "CYP", "CZE", "DEU", "DNK", "EST", "GRC", "FIN", "FRA", "HRV", "HUN",
      "IRL", "ITA", "LTU", "LUX", "LVA", "MLT", "NLD", "POL", "PRT", "ROU", "SWE", "SVN", "SVK"};
  const std::vector<std::string> more = {"ESP", "GBR", "USA", "CHE", "NOR", "ISL", "LIE", "AND",
                                         "MCO", "MEX", "ARG", "COL", "CHL", "PER", "URY", "BRA",
                                         "CAN", "MAR", "VEN", "ECU", "BOL", "PRY", "DOM", "CRI",
                                         "PAN", "GTM", "CUB", "AUS", "CHN", "JPN", "IND"};
  // The full table must start with the EU rows in the same order, followed by the rest. Spain
  // leads the second list, as it has no row in the VAT table.
  std::vector<std::string> expected = eu;
  expected.insert(expected.end(), more.begin(), more.end());
  std::vector<std::string> eu_rows, all_rows;
  for (const auto& row : EU_VAT_PREFIX) eu_rows.emplace_back(row.alpha3);
  for (const auto& row : ISO3_TO_ISO2) all_rows.emplace_back(row.alpha3);
  EXPECT_EQ(eu_rows, eu);
  EXPECT_EQ(all_rows, expected);
}

}  // namespace
}  // namespace qv::utils
