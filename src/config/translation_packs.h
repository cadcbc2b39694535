// Feature string packs: the strings of one feature in the languages the pack has texts for,
// merged into the interface string table without replacing anything it already holds.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/string_table.h"

namespace qv::config {

// The packs, in the order the table merges them.
inline constexpr std::array<std::string_view, 7> PACK_ORDER = {
    "ledger", "parties", "received", "currencies", "products", "mcp", "refusals"};

// The strings of a pack file "config/translations/packs/<name>.json": language -> (key -> text).
// TranslationLoadError when the file is missing or malformed.
Translations read_pack_strings(std::string_view name);

class TranslationPack {
 public:
  // TranslationLoadError when `strings` has no English map: English fills every language the
  // pack has no texts for. `name` only labels that error.
  TranslationPack(std::string_view name, Translations strings);

  // For each language of `translations`, in its order, adds every key of the pack's map for that
  // language (the English map when the pack has none for it) that the language lacks. Never
  // replaces a text and never adds a language, so merging twice changes nothing more.
  void merge_into(Translations& translations) const;

 private:
  Translations strings_;
};

}  // namespace qv::config
