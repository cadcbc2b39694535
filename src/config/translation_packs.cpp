/*
 * Loads a feature's strings and lays them under the interface table, with English standing in for
 * a language the pack lacks.
 */
#include "config/translation_packs.h"

#include <nlohmann/json.hpp>

#include "config/translation_files.h"

namespace qv::config {

Translations read_pack_strings(std::string_view name) {
  const std::string path = "config/translations/packs/" + std::string(name) + ".json";
  return translations_from_json(read_translation_json(path), path);
}

TranslationPack::TranslationPack(std::string_view name, Translations strings)
    : strings_(std::move(strings)) {
  // Tests the member, since the parameter has already been moved from. merge_into relies on this
  // check when it calls at("en").
  if (strings_.find("en") == nullptr) {
    throw TranslationLoadError("string pack " + std::string(name) + " has no English texts");
  }
}

void TranslationPack::merge_into(Translations& translations) const {
  const StringTable& english = strings_.at("en");
  for (const Translations::Language& language : translations.languages()) {
    const StringTable* own = strings_.find(language.code);
    // The choice is per language, not per key: a key missing from the pack's own table is not
    // filled from English.
    const StringTable& source = own != nullptr ? *own : english;
    StringTable& target = *translations.find(language.code);
    for (const StringTable::Entry& entry : source.entries()) target.insert(entry.key, entry.text);
  }
}

}  // namespace qv::config
