#include "config/string_table.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace qv::config {

bool StringTable::insert(std::string key, std::string text) {
  if (index_.contains(key)) return false;
  index_.emplace(key, entries_.size());
  entries_.push_back({std::move(key), std::move(text)});
  return true;
}

const std::string* StringTable::find(std::string_view key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second].text;
}

const std::string& StringTable::at(std::string_view key) const {
  const std::string* text = find(key);
  if (text == nullptr) throw std::out_of_range("no string for key " + std::string(key));
  return *text;
}

json StringTable::to_json() const {
  json object = json::object();
  for (const Entry& entry : entries_) object[entry.key] = entry.text;
  return object;
}

void Translations::set_language(std::string code, StringTable strings) {
  if (StringTable* existing = find(code)) {
    *existing = std::move(strings);
    return;
  }
  languages_.push_back({std::move(code), std::move(strings)});
}

const StringTable* Translations::find(std::string_view code) const {
  for (const Language& language : languages_) {
    if (language.code == code) return &language.strings;
  }
  return nullptr;
}

StringTable* Translations::find(std::string_view code) {
  return const_cast<StringTable*>(std::as_const(*this).find(code));
}

const StringTable& Translations::at(std::string_view code) const {
  const StringTable* strings = find(code);
  if (strings == nullptr) throw std::out_of_range("no strings for language " + std::string(code));
  return *strings;
}

}  // namespace qv::config
