#include "config/settings.h"

#include <string>

#include "config/allergens.h"
#include "config/translation_files.h"
#include "config/translation_packs.h"
#include "utils/logging.h"

namespace qv::config {
namespace {

// The products pack carries one key per allergen, "allergen_<code>", with its seven labels, so
// its file must hold texts for all seven languages.
void add_allergen_strings(Translations& strings) {
  for (std::size_t position = 0; position < ALLERGEN_LANGUAGES.size(); ++position) {
    const std::string_view language = ALLERGEN_LANGUAGES[position];
    StringTable* table = strings.find(language);
    if (table == nullptr) {
      throw TranslationLoadError("string pack products has no texts for " + std::string(language));
    }
    for (const Allergen& allergen : ALLERGENS) {
      table->insert("allergen_" + std::string(allergen.code),
                    std::string(allergen.labels[position]));
    }
  }
}

Translations assemble_translations() {
  Translations translations;
  for (std::string_view language : TRANSLATION_LANGUAGES) {
    translations.set_language(std::string(language), read_base_strings(language));
  }
  for (std::string_view name : PACK_ORDER) {
    Translations strings = read_pack_strings(name);
    if (name == "products") add_allergen_strings(strings);
    TranslationPack(name, std::move(strings)).merge_into(translations);
  }
  return translations;
}

}  // namespace

const Translations& get_translations() {
  static const Translations translations = [] {
    try {
      return assemble_translations();
    } catch (const TranslationLoadError& e) {
      utils::get_logger("config.settings")->error("Interface strings failed to load: {}", e.what());
      throw;
    }
  }();
  return translations;
}

}  // namespace qv::config
