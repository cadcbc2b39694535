/*
 * Turns embedded JSON files into string tables, in two steps: a path is read and parsed, then the
 * result is checked and copied entry by entry. Failures found on the way become
 * TranslationLoadError, with the path in the message.
 */
#include "config/translation_files.h"

#include <nlohmann/json.hpp>
#include <string>

#include "utils/embedded_resources.h"
#include "utils/json_text.h"

namespace qv::config {

json read_translation_json(std::string_view path) {
  const auto data = utils::embedded_resource(path);
  if (!data) throw TranslationLoadError("missing string file " + std::string(path));
  try {
    return utils::parse_trusted_json(*data);
  } catch (const json::parse_error& e) {
    // Rethrown as the module's own error type, so that the message names the file as well as the
    // parse position.
    throw TranslationLoadError("malformed string file " + std::string(path) + ": " + e.what());
  }
}

StringTable string_table_from_json(const json& object, std::string_view where) {
  if (!object.is_object()) throw TranslationLoadError(std::string(where) + " is not an object");
  StringTable table;
  for (const auto& [key, text] : object.items()) {
    // The type test must come first: get_ref throws a json type error on a value that is not a
    // string.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) {
      throw TranslationLoadError(std::string(where) + ": the text of " + key +
                                 " is not a non-empty string");
    }
    table.insert(key, text.get<std::string>());
  }
  return table;
}

Translations translations_from_json(const json& object, std::string_view where) {
  if (!object.is_object()) throw TranslationLoadError(std::string(where) + " is not an object");
  Translations translations;
  for (const auto& [language, strings] : object.items()) {
    // The language is appended to `where`, so an error reads like "packs/ledger.json/en: the text
    // of ...".
    translations.set_language(language,
                              string_table_from_json(strings, std::string(where) + "/" + language));
  }
  return translations;
}

StringTable read_base_strings(std::string_view language) {
  const std::string path = "config/translations/base/" + std::string(language) + ".json";
  return string_table_from_json(read_translation_json(path), path);
}

}  // namespace qv::config
