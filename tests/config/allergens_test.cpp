/*
 * Checks the allergen table and the functions that read code lists against it. Input is a
 * comma-separated string or a JSON array, and known codes come out in table order whatever order
 * they were given in; labels and the pair of allergens and traces follow the same order.
 */
#include "config/allergens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::config {
namespace {

TEST(Allergens, FourteenCodesInAnnexOrderWithSevenLabels) {
  const std::string_view codes[] = {"gluten", "crustaceans", "eggs",  "fish",    "peanuts",
                                    "soy",    "milk",        "nuts",  "celery",  "mustard",
                                    "sesame", "sulphites",   "lupin", "molluscs"};
  // Fatal, since the loop indexes codes by positions of the table.
  ASSERT_EQ(ALLERGENS.size(), std::size(codes));
  for (std::size_t i = 0; i < ALLERGENS.size(); ++i) {
    EXPECT_EQ(ALLERGENS[i].code, codes[i]);
    for (std::string_view label : ALLERGENS[i].labels) EXPECT_FALSE(label.empty()) << codes[i];
  }
  const std::array<std::string_view, 7> milk = {"Leche", "Milk",  "Llet", "Lait",
                                                "Milch", "Latte", "Leite"};
  // Labels stand in the order of ALLERGEN_LANGUAGES: index 5 is "it" there and "Latte" here.
  EXPECT_EQ(ALLERGENS[6].labels, milk);
  EXPECT_EQ(ALLERGEN_LANGUAGES[5], "it");
}

TEST(Allergens, SplitCodesKeepsKnownCodesInTableOrder) {
  struct Case {
    json raw;
    std::vector<std::string> codes;
    std::string stored;
  };
  // Pieces are split at commas, trimmed and lower-cased, then empty, repeated and unknown ones are
  // dropped, which leaves gluten and milk in the first case. Semicolons and spaces do not
  // separate, so "gluten;milk" is one unknown code.
  const Case cases[] = {
      {"Milk , gluten,,GLUTEN , kiwi", {"gluten", "milk"}, "gluten,milk"},
      {json::array({"milk", "Gluten "}), {"gluten", "milk"}, "gluten,milk"},
      {"molluscs,sesame,fish", {"fish", "sesame", "molluscs"}, "fish,sesame,molluscs"},
      {"gluten;milk", {}, ""},
      {"gluten milk", {}, ""},
      {nullptr, {}, ""},
      {42, {}, ""},
      {json::object({{"milk", 1}}), {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_codes(c.raw), c.codes) << c.raw.dump();
    EXPECT_EQ(normalize_codes(c.raw), c.stored) << c.raw.dump();
  }
  EXPECT_EQ(CODES.front(), "gluten");
  EXPECT_EQ(CODES.back(), "molluscs");
}

TEST(Allergens, LabelsFollowTableOrderAndFallBackToEnglish) {
  // Language codes are compared exactly, so "FR" falls back to English just as the unknown "nl"
  // does.
  const struct {
    json raw;
    const char* language;
    std::vector<std::string> labels;
  } cases[] = {
      {"soy,gluten", "fr", {"Gluten", "Soja"}},
      {"soy", "nl", {"Soybeans"}},
      {"soy", "FR", {"Soybeans"}},
      {json::array({"nuts"}), "pt", {"Frutos de casca rija"}},
      {"molluscs,eggs", "ca", {"Ous", "Mol·luscs"}},
      {"kiwi", "es", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(c.raw, c.language), c.labels) << c.raw.dump() << " " << c.language;
  }
  // Without a language the labels are Spanish.
  EXPECT_EQ(labels("milk"), std::vector<std::string>{"Leche"});
}

TEST(Allergens, NormalizePairDropsContainedCodesFromTraces) {
  // Milk is in both lists and stays only among the allergens, so no code is reported as contained
  // and as a trace at once.
  AllergenPair pair = normalize_pair("milk", "milk,eggs");
  EXPECT_EQ(pair.allergens, "milk");
  EXPECT_EQ(pair.traces, "eggs");
  pair = normalize_pair("", "nuts,gluten");
  EXPECT_EQ(pair.allergens, "");
  EXPECT_EQ(pair.traces, "gluten,nuts");
}

}  // namespace
}  // namespace qv::config
