// The shape of the interface string table: per language, a map from key to text that keeps its
// keys in table order and looks them up by name.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::config {

// One language's strings: key -> text, in insertion order.
class StringTable {
 public:
  struct Entry {
    std::string key;
    std::string text;
  };

  // Adds the key at the end when it is missing; an existing text is never replaced. True when
  // the key was added.
  bool insert(std::string key, std::string text);

  // The text of `key`, or null when there is none.
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The text of `key`; std::out_of_range when there is none.
  const std::string& at(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // The map as a JSON object, keys in table order (what the page receives).
  json to_json() const;

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The whole table: language code -> StringTable, languages in insertion order.
class Translations {
 public:
  struct Language {
    std::string code;
    StringTable strings;
  };

  // Adds the language at the end, or replaces its map whole when it is present.
  void set_language(std::string code, StringTable strings);

  const StringTable* find(std::string_view code) const;
  StringTable* find(std::string_view code);
  // The map of `code`; std::out_of_range when there is none.
  const StringTable& at(std::string_view code) const;

  const std::vector<Language>& languages() const { return languages_; }

 private:
  std::vector<Language> languages_;
};

}  // namespace qv::config
