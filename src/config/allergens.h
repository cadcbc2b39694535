// The fourteen allergens of Regulation (EU) 1169/2011, Annex II, with their display labels, and
// the stored form of a product's allergen fields.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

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
// The codes of ALLERGENS, in table order.
extern const std::array<std::string_view, 14> CODES;

// The known codes named by `raw`, in table order and without repeats: a text is split at every
// comma, a list gives one piece per element; pieces are trimmed and lower-cased. Any other value
// names none.
std::vector<std::string> split_codes(const json& raw);

// The stored form of the codes split_codes names: joined by commas, "" for none.
std::string normalize_codes(const json& raw);

struct AllergenPair {
  std::string allergens;
  std::string traces;
};

// The stored forms ("gluten,milk") of a product's allergens and traces; a contained code is
// dropped from the traces.
AllergenPair normalize_pair(const json& contains, const json& traces);

// The position of `language` in ALLERGEN_LANGUAGES (compared exactly), else English's (1).
std::size_t label_column(std::string_view language);

// The labels in `language` (one of ALLERGEN_LANGUAGES, compared exactly; English otherwise) of
// the codes split_codes names, in table order.
std::vector<std::string> labels(const json& raw, std::string_view language = "es");

}  // namespace qv::config
