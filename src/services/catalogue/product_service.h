// The allergen sheet of the catalogue: a product's marks per allergen and the chart of many
// products, one row each and one column per allergen, in an interface language.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

// The 14 marks of a product record, in allergen table order: "C" for a code of its
// `allergens`, else "T" for one of its `traces`, else "".
std::vector<std::string> allergen_marks(const json& product);

// Writes the allergen chart of `products` (records with code, name, category, allergens and
// traces, any of them missing) to `path` in `language` (English texts for one without its
// own), sorted by category and name ignoring case. Every cell holds text, never a formula.
// False, with the failure logged, when anything fails; a file at `path` then stays as it was.
bool write_allergen_sheet(const std::filesystem::path& path, const json& products,
                          const std::string& language = "es");

}  // namespace qv::services
