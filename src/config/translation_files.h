// Reading the string-table files embedded in the program (src/config/translations/...). A file
// that is missing or malformed is a load failure: there is no partial table.
#pragma once

#include <stdexcept>
#include <string_view>

#include "config/string_table.h"
#include "utils/json_fwd.h"

namespace qv::config {

class TranslationLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The embedded file `path` ("config/translations/docs.json") parsed as JSON, object order kept.
json read_translation_json(std::string_view path);

// A JSON object of key -> text; every text must be a non-empty string. `where` names the object
// in the error message.
StringTable string_table_from_json(const json& object, std::string_view where);

// A JSON object of language -> (key -> text).
Translations translations_from_json(const json& object, std::string_view where);

// The base strings of one language: "config/translations/base/<language>.json".
StringTable read_base_strings(std::string_view language);

}  // namespace qv::config
