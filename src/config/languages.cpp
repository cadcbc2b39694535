#include "config/languages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qv::config {
namespace {

// White space as the dynamic language's str.strip() sees it: space separators and the
// characters whose bidirectional class is white space, paragraph or segment separator.
bool is_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection direction = u_charDirection(c);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR ||
         direction == U_SEGMENT_SEPARATOR;
}

std::string_view strip(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// ASCII lower-casing is enough: no other character lower-cases to a letter of the seven codes.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

bool is_supported(std::string_view code) {
  return std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), code) !=
         SUPPORTED_LANGUAGES.end();
}

std::string normalize_language(std::string_view code, std::string_view fallback) {
  std::string candidate = ascii_lower(strip(code));
  if (is_supported(candidate)) return candidate;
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

template std::string normalize_language<json>(const json&, std::string_view);
template bool is_supported<json>(const json&);

}  // namespace qv::config
