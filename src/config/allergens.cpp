/*
 * Turns an allergen field, given as text or as a list, into known codes, and those codes into
 * stored text or display labels. The public functions that read a field go through split_codes,
 * which gathers pieces, cleans them and then walks ALLERGENS, so order and uniqueness come from
 * the table and not from the input. No state is kept beyond the two constant tables.
 */
#include "config/allergens.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::config {

const std::array<Allergen, 14> ALLERGENS = {{
    {"gluten", {"Gluten", "Gluten", "Gluten", "Gluten", "Gluten", "Glutine", "Glúten"}},
    {"crustaceans",
     {"Crustáceos", "Crustaceans", "Crustacis", "Crustacés", "Krebstiere", "Crostacei",
      "Crustáceos"}},
    {"eggs", {"Huevos", "Eggs", "Ous", "Œufs", "Eier", "Uova", "Ovos"}},
    {"fish", {"Pescado", "Fish", "Peix", "Poisson", "Fisch", "Pesce", "Peixe"}},
    {"peanuts",
     {"Cacahuetes", "Peanuts", "Cacauets", "Arachides", "Erdnüsse", "Arachidi", "Amendoins"}},
    {"soy", {"Soja", "Soybeans", "Soja", "Soja", "Soja", "Soia", "Soja"}},
    {"milk", {"Leche", "Milk", "Llet", "Lait", "Milch", "Latte", "Leite"}},
    {"nuts",
     {"Frutos de cáscara", "Tree nuts", "Fruits de closca", "Fruits à coque", "Schalenfrüchte",
      "Frutta a guscio", "Frutos de casca rija"}},
    {"celery", {"Apio", "Celery", "Api", "Céleri", "Sellerie", "Sedano", "Aipo"}},
    {"mustard", {"Mostaza", "Mustard", "Mostassa", "Moutarde", "Senf", "Senape", "Mostarda"}},
    {"sesame", {"Sésamo", "Sesame", "Sèsam", "Sésame", "Sesam", "Sesamo", "Sésamo"}},
    {"sulphites",
     {"Sulfitos", "Sulphites", "Sulfits", "Sulfites", "Sulfite", "Solfiti", "Sulfitos"}},
    {"lupin", {"Altramuces", "Lupin", "Tramussos", "Lupin", "Lupinen", "Lupini", "Tremoço"}},
    {"molluscs",
     {"Moluscos", "Molluscs", "Mol·luscs", "Mollusques", "Weichtiere", "Molluschi", "Moluscos"}},
}};

// Derived from ALLERGENS so that the two cannot drift apart. The views point at the same literals,
// so nothing is owned here.
const std::array<std::string_view, 14> CODES = [] {
  std::array<std::string_view, 14> codes;
  for (std::size_t i = 0; i < ALLERGENS.size(); ++i) codes[i] = ALLERGENS[i].code;
  return codes;
}();

namespace {

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// unchanged. That is enough for matching, since the table's codes are plain lower-case ASCII.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string join_codes(const std::vector<std::string>& codes) {
  std::string joined;
  for (const std::string& code : codes) {
    if (!joined.empty()) joined += ',';
    joined += code;
  }
  return joined;
}

}  // namespace

std::vector<std::string> split_codes(const json& raw) {
  std::vector<std::string> pieces;
  if (raw.is_string()) {
    const std::string& text = raw.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = text.find(',', start);
      // For the last piece comma is npos, and npos - start still exceeds what is left, so substr
      // takes the rest. "milk,,Eggs " gives "milk", "" and "Eggs "; the empty piece matches no
      // code below.
      pieces.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (raw.is_array()) {
    for (const json& element : raw) pieces.push_back(utils::to_str(element));
  }
  std::set<std::string> wanted;
  for (const std::string& piece : pieces) wanted.insert(ascii_lower(utils::strip(piece)));
  std::vector<std::string> codes;
  // Walking the table instead of the set gives table order and drops unknown names: "Milk, kiwi,
  // gluten, milk" becomes gluten, milk.
  for (const Allergen& allergen : ALLERGENS) {
    if (wanted.contains(std::string(allergen.code))) codes.emplace_back(allergen.code);
  }
  return codes;
}

std::string normalize_codes(const json& raw) { return join_codes(split_codes(raw)); }

AllergenPair normalize_pair(const json& contains, const json& traces) {
  std::vector<std::string> found = split_codes(contains);
  std::vector<std::string> may_contain;
  // Both sides are already cleaned codes, so spelling cannot hide a repeat: "milk" with traces
  // "Milk, nuts" gives "milk" and "nuts".
  for (std::string& code : split_codes(traces)) {
    if (std::find(found.begin(), found.end(), code) == found.end()) {
      may_contain.push_back(std::move(code));
    }
  }
  return {join_codes(found), join_codes(may_contain)};
}

std::size_t label_column(std::string_view language) {
  const auto found = std::find(ALLERGEN_LANGUAGES.begin(), ALLERGEN_LANGUAGES.end(), language);
  // The result can index Allergen::labels without a further check: "pt" gives 6, while "EN" or an
  // empty text gives 1.
  return found == ALLERGEN_LANGUAGES.end()
             ? 1
             : static_cast<std::size_t>(found - ALLERGEN_LANGUAGES.begin());
}

std::vector<std::string> labels(const json& raw, std::string_view language) {
  const std::size_t column = label_column(language);
  std::vector<std::string> names;
  for (const std::string& code : split_codes(raw)) {
    // One table row matches each code, so there is one label per code: "milk,gluten" in "it" gives
    // "Glutine", "Latte".
    for (const Allergen& allergen : ALLERGENS) {
      if (allergen.code == code) names.emplace_back(allergen.labels[column]);
    }
  }
  return names;
}

}  // namespace qv::config
