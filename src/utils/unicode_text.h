// Unicode-aware readings of UTF-8 text as codes and identifiers are compared: stripping white
// space, upper case, letters and length counted in characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utils {

// The text without leading and trailing white space (every Unicode space, line and paragraph
// separator, and the ASCII control separators U+001C to U+001F).
std::string strip(std::string_view text);

// Full, locale-independent upper-case mapping ("straße" gives "STRASSE").
std::string upper(std::string_view text);

// True when the text is not empty and every character is a letter (any Unicode letter).
bool is_alpha(std::string_view text);

// Number of characters (code points); invalid bytes count one each.
std::size_t char_count(std::string_view text);

// The first `count` characters of the text (all of it when it is shorter).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace qv::utils
