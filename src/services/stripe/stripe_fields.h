// How the Stripe services read the loose maps they are handed (stored rows, Stripe's objects,
// the ledger's answers) and write their refusals.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/pyconv.h"

namespace qv::services::stripe_fields {

// The member as text ("" when missing or null; a number in its text form).
inline std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

// The member as a number (0 when missing or not a number).
inline double number_of(const json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  const auto it = object.find(key);
  return it == object.end() ? 0.0 : utils::to_float(*it).value_or(0.0);
}

// {ok: false, reason}.
inline json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace qv::services::stripe_fields
