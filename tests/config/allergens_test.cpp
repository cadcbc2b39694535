#include "config/allergens.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(Allergens, FourteenCodesInAnnexOrderWithSevenLabels) {
  const std::string_view codes[] = {"gluten", "crustaceans", "eggs",  "fish",    "peanuts",
                                    "soy",    "milk",        "nuts",  "celery",  "mustard",
                                    "sesame", "sulphites",   "lupin", "molluscs"};
  ASSERT_EQ(ALLERGENS.size(), std::size(codes));
  for (std::size_t i = 0; i < ALLERGENS.size(); ++i) {
    EXPECT_EQ(ALLERGENS[i].code, codes[i]);
    for (std::string_view label : ALLERGENS[i].labels) EXPECT_FALSE(label.empty()) << codes[i];
  }
  const std::array<std::string_view, 7> milk = {"Leche", "Milk",  "Llet", "Lait",
                                                "Milch", "Latte", "Leite"};
  EXPECT_EQ(ALLERGENS[6].labels, milk);
  EXPECT_EQ(ALLERGEN_LANGUAGES[5], "it");
}

}  // namespace
}  // namespace qv::config
