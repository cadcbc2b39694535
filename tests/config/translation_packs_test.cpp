/*
 * Checks how text tables are built, how packs are merged into the languages of the program, and
 * how malformed translation files are refused. The helpers build small tables in memory, and
 * as_json turns a result into JSON so that contents and key order can be compared at once. Merging
 * rests on one property of StringTable: inserting an existing key changes nothing, so whoever
 * inserts first wins. The last tests leave the in-memory data and read the real pack files.
 */
#include "config/translation_packs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/translation_files.h"

namespace qv::config {
namespace {

// The result of insert is ignored, so if a key is listed twice, the first text stays and the
// second is dropped silently.
StringTable table(std::initializer_list<std::pair<std::string, std::string>> entries) {
  StringTable strings;
  for (const auto& [key, text] : entries) strings.insert(key, text);
  return strings;
}

// The order of the list becomes the order of the languages. A code listed twice would keep only
// its last map, since set_language replaces.
Translations languages(std::initializer_list<std::pair<std::string, StringTable>> maps) {
  Translations translations;
  for (const auto& [code, strings] : maps) translations.set_language(code, strings);
  return translations;
}

json as_json(const Translations& translations) {
  // Starts as an object so that a Translations without languages gives {} and not null.
  json object = json::object();
  for (const auto& language : translations.languages()) {
    object[language.code] = language.strings.to_json();
  }
  return object;
}

TEST(StringTable, KeepsOrderAndNeverReplaces) {
  StringTable strings = table({{"b", "1"}, {"a", "2"}});
  // The refusal is reported by the return value, and the text stays "1", as checked below.
  EXPECT_FALSE(strings.insert("b", "changed"));
  EXPECT_TRUE(strings.insert("c", "3"));
  EXPECT_EQ(strings.to_json().dump(), R"({"b":"1","a":"2","c":"3"})");
  EXPECT_EQ(strings.at("b"), "1");
  EXPECT_EQ(strings.find("missing"), nullptr);
  EXPECT_THROW(strings.at("missing"), std::out_of_range);
}

TEST(Translations, SetLanguageReplacesAWholeMap) {
  Translations translations = languages({{"es", table({{"a", "1"}})}, {"en", table({})}});
  translations.set_language("es", table({{"b", "2"}}));
  // The old key a is gone, not merged, and es keeps its place before en.
  EXPECT_EQ(as_json(translations).dump(), R"({"es":{"b":"2"},"en":{}})");
  EXPECT_THROW(translations.at("fr"), std::out_of_range);
}

// A ledger-like pack with texts of its own for es, en and ca only.
TranslationPack ledger_pack() {
  // French and German are left out on purpose of the tests below: they show the fallback to the
  // pack's English texts.
  return TranslationPack("ledger",
                         languages({{"es", table({{"ledger_lbl_journal", "Libro diario"},
                                                  {"ledger_lbl_ledger", "Libro mayor"}})},
                                    {"en", table({{"ledger_lbl_journal", "Journal"},
                                                  {"ledger_lbl_ledger", "General ledger"}})},
                                    {"ca", table({{"ledger_lbl_journal", "Llibre diari"},
                                                  {"ledger_lbl_ledger", "Llibre major"}})}}));
}

TEST(MergeInto, ModuleWinsOverPackAndEnglishFillsLanguagesWithoutTexts) {
  Translations translations =
      languages({{"es", table({{"save", "Guardar"}})},
                 {"en", table({{"save", "Save"}})},
                 {"ca", table({{"save", "Desar"}, {"ledger_lbl_ledger", "Major propi"}})},
                 {"fr", table({{"save", "Enregistrer"}, {"ledger_lbl_journal", "Livre-journal"}})},
                 {"de", table({{"save", "Speichern"}})}});
  // Texts are decided key by key, not language by language. French keeps its own journal text and
  // still receives "General ledger" for the other key. Catalan keeps "Major propi", and the
  // journal text is appended after it.
  ledger_pack().merge_into(translations);
  EXPECT_EQ(as_json(translations), json::parse(R"({
    "es": {"save": "Guardar", "ledger_lbl_journal": "Libro diario", "ledger_lbl_ledger": "Libro mayor"},
    "en": {"save": "Save", "ledger_lbl_journal": "Journal", "ledger_lbl_ledger": "General ledger"},
    "ca": {"save": "Desar", "ledger_lbl_ledger": "Major propi", "ledger_lbl_journal": "Llibre diari"},
    "fr": {"save": "Enregistrer", "ledger_lbl_journal": "Livre-journal", "ledger_lbl_ledger": "General ledger"},
    "de": {"save": "Speichern", "ledger_lbl_journal": "Journal", "ledger_lbl_ledger": "General ledger"}
  })"));
  // Key order is part of what the page receives.
  EXPECT_EQ(
      as_json(translations)["ca"].dump(),
      R"({"save":"Desar","ledger_lbl_ledger":"Major propi","ledger_lbl_journal":"Llibre diari"})");
}

TEST(MergeInto, AddsNoLanguageAndSecondMergeChangesNothing) {
  Translations translations =
      languages({{"es", table({{"save", "Guardar"}})}, {"en", table({{"save", "Save"}})}});
  const TranslationPack pack = ledger_pack();
  pack.merge_into(translations);
  const json once = as_json(translations);
  // By now each key of the pack exists in both languages, so the second merge finds nothing to
  // add.
  pack.merge_into(translations);
  EXPECT_EQ(as_json(translations).dump(), once.dump());
  EXPECT_EQ(translations.languages().size(), 2u);
  // The pack has Catalan texts, but merging fills only languages that are already present.
  EXPECT_EQ(translations.find("ca"), nullptr);
}

TEST(MergeInto, EarlierPackWins) {
  Translations translations = languages({{"es", table({})}, {"fr", table({})}});
  TranslationPack first("first", languages({{"en", table({{"k", "first"}})}}));
  TranslationPack second("second", languages({{"en", table({{"k", "second"}, {"j", "j"}})},
                                              {"fr", table({{"k", "second fr"}, {"j", "j fr"}})}}));
  // The call order is the precedence. The first pack has no French, so its English "first" fills k
  // in French; the second pack's real French text for k then comes too late. Only j, still free,
  // takes "j fr", while Spanish gets the English j.
  first.merge_into(translations);
  second.merge_into(translations);
  EXPECT_EQ(translations.at("fr").at("k"), "first");
  EXPECT_EQ(translations.at("fr").at("j"), "j fr");
  EXPECT_EQ(translations.at("es").at("j"), "j");
}

TEST(TranslationPack, NeedsEnglishTexts) {
  // English is the fallback for languages a pack does not cover, so a pack without it is refused
  // on construction rather than at the merge.
  EXPECT_THROW(TranslationPack("p", languages({{"es", table({{"k", "v"}})}})),
               TranslationLoadError);
}

TEST(TranslationFiles, MalformedContentIsALoadFailure) {
  // Each text is valid JSON, so json::parse succeeds and the failure comes from the conversion: a
  // root that is not an object, an empty text, or a value that is not a string.
  const char* bad_tables[] = {R"([])", R"({"k": ""})", R"({"k": 1})", R"({"k": null})",
                              R"({"k": ["x"]})"};
  for (const char* text : bad_tables) {
    EXPECT_THROW(string_table_from_json(json::parse(text), "test"), TranslationLoadError) << text;
  }
  EXPECT_THROW(translations_from_json(json::parse(R"({"es": "x"})"), "test"), TranslationLoadError);
  EXPECT_THROW(translations_from_json(json::parse(R"("x")"), "test"), TranslationLoadError);
  // Files that do not exist raise the same exception type as malformed content, so a caller can
  // handle both with one catch.
  EXPECT_THROW(read_translation_json("config/translations/base/xx.json"), TranslationLoadError);
  EXPECT_THROW(read_base_strings("xx"), TranslationLoadError);
  EXPECT_THROW(read_pack_strings("nonexistent"), TranslationLoadError);
}

TEST(TranslationFiles, EveryPackFileReadsAndHasEnglish) {
  for (std::string_view name : PACK_ORDER) {
    const Translations strings = read_pack_strings(name);
    // The pack is built only to run the constructor's check for English and is then discarded.
    EXPECT_NO_THROW(TranslationPack(name, strings)) << name;
  }
  const Translations ledger = read_pack_strings("ledger");
  // Guards the access to index 2 below.
  ASSERT_EQ(ledger.languages().size(), 3u);
  EXPECT_EQ(ledger.languages()[2].code, "ca");
}

}  // namespace
}  // namespace qv::config
