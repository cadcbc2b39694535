// The values a record's factory takes unchanged into fields that hold text (or a flag) although
// they were not text: a number, null or a boolean given for a text field. The dictionary form
// writes such a value back as it was given, so a number stays a number and null stays null, as
// long as the field still holds what was read from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::models {

class KeptValues {
 public:
  KeptValues();
  ~KeptValues();
  KeptValues(const KeptValues& other);
  KeptValues& operator=(const KeptValues& other);
  KeptValues(KeptValues&&) noexcept;
  KeptValues& operator=(KeptValues&&) noexcept;

  // text_at / optional_text_at of record_values, keeping a value under `key` that is not text.
  std::string text_at(const json& data, std::string_view key, std::string_view fallback);
  std::optional<std::string> optional_text_at(const json& data, std::string_view key);
  // utils::truthy of a value, keeping it when it is not a boolean.
  bool flag(std::string_view key, const json& value);

  // What the dictionary form writes for `key` whose field holds `field`: the value as given
  // while the field still holds what was read from it, else the field.
  json form(std::string_view key, const json& field) const;

  // Kept values never make two records differ: their fields decide.
  bool operator==(const KeptValues&) const { return true; }

 private:
  void keep(std::string_view key, const json& given, const json& reading);

  // Key to {"given": value, "reading": field value read from it}.
  std::unique_ptr<json> kept_;
};

}  // namespace qv::models
