/*
 * Remembers values that were not of a field's own type, so that the dictionary form can return
 * them as given. The reading methods store the given value next to what was read from it, and
 * form() compares that reading with the current field to choose between the two. Changing a field
 * therefore needs no call here: the stored entry simply stops matching.
 */
#include "models/kept_values.h"

#include <nlohmann/json.hpp>

#include "models/record_values.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"

namespace qv::models {

KeptValues::KeptValues() : kept_(std::make_unique<json>(json::object())) {}
// Defined here, where json is a complete type, as the unique_ptr needs for deleting it.
KeptValues::~KeptValues() = default;
KeptValues::KeptValues(const KeptValues& other) : kept_(std::make_unique<json>(*other.kept_)) {}
KeptValues& KeptValues::operator=(const KeptValues& other) {
  if (this != &other) *kept_ = *other.kept_;
  return *this;
}
// Starts from an empty object and swaps, so the moved-from instance still owns an object. Copying
// and form() dereference `kept_` without a null check.
KeptValues::KeptValues(KeptValues&& other) noexcept : KeptValues() { kept_.swap(other.kept_); }
KeptValues& KeptValues::operator=(KeptValues&& other) noexcept {
  kept_.swap(other.kept_);
  return *this;
}

void KeptValues::keep(std::string_view key, const json& given, const json& reading) {
  // A copy recurses as deep as the value nests: one nested past the limit is not kept, and the
  // dictionary form writes the field instead.
  if (!utils::json_depth_within(given, utils::JSON_MAX_DEPTH)) return;
  (*kept_)[std::string(key)] = {{"given", given}, {"reading", reading}};
}

std::string KeptValues::text_at(const json& data, std::string_view key, std::string_view fallback) {
  const json* value = find_key(data, key);
  if (!value) return std::string(fallback);
  std::string text = text_value(*value);
  // A null is kept too, with the reading "", so it is written back as null while the field is
  // empty.
  if (!value->is_string()) keep(key, *value, text);
  return text;
}

std::optional<std::string> KeptValues::optional_text_at(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  if (!value) return std::nullopt;
  std::optional<std::string> text = optional_text_value(*value);
  // A null gives no text and is not kept: the absent field already stands for it.
  if (!value->is_string() && text) keep(key, *value, *text);
  return text;
}

bool KeptValues::flag(std::string_view key, const json& value) {
  const bool reading = utils::truthy(value);
  if (!value.is_boolean()) keep(key, value, reading);
  return reading;
}

json KeptValues::form(std::string_view key, const json& field) const {
  auto it = kept_->find(key);
  // With 5 given and "5" read, a field still holding "5" is written as the number 5; once changed
  // to "6" it is written as "6".
  if (it != kept_->end() && (*it)["reading"] == field) return (*it)["given"];
  return field;
}

}  // namespace qv::models
