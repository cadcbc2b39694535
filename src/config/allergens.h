// The fourteen allergens of Regulation (EU) 1169/2011, Annex II, with their display labels.
#pragma once

#include <array>
#include <string_view>

namespace qv::config {

// The language order of every allergen's labels.
inline constexpr std::array<std::string_view, 7> ALLERGEN_LANGUAGES = {"es", "en", "ca", "fr",
                                                                       "de", "it", "pt"};

struct Allergen {
  std::string_view code;
  std::array<std::string_view, 7> labels;  // in ALLERGEN_LANGUAGES order
};

// In the order of the Annex: gluten, crustaceans, eggs, fish, peanuts, soy, milk, nuts, celery,
// mustard, sesame, sulphites, lupin, molluscs.
extern const std::array<Allergen, 14> ALLERGENS;

}  // namespace qv::config
