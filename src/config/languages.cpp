/*
 * Matches language codes against the fixed list, with one strict check and one forgiving reader;
 * the overloads for dynamic values unwrap text and hand it to the plain ones.
 */
#include "config/languages.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::config {
bool is_supported(std::string_view code) {
  return std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), code) !=
         SUPPORTED_LANGUAGES.end();
}

std::string normalize_language(std::string_view code, std::string_view fallback) {
  // ASCII lower-casing is enough: no other character lower-cases to a letter of the codes.
  std::string candidate = utils::ascii_lower(utils::strip(code));
  if (is_supported(candidate)) return candidate;
  // The fallback is not checked against the list, so a caller passing an unsupported one gets it
  // back.
  return std::string(fallback);
}

template <std::same_as<json> Value>
std::string normalize_language(const Value& code, std::string_view fallback) {
  if (!code.is_string()) return std::string(fallback);
  return normalize_language(std::string_view(code.template get_ref<const std::string&>()),
                            fallback);
}

template <std::same_as<json> Value>
bool is_supported(const Value& code) {
  return code.is_string() &&
         is_supported(std::string_view(code.template get_ref<const std::string&>()));
}

// The template bodies live in this file, so these instantiations are what other files link
// against.
template std::string normalize_language<json>(const json&, std::string_view);
template bool is_supported<json>(const json&);

}  // namespace qv::config
