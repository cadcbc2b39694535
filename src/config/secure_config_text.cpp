#include "config/secure_config_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qv::config::settings_text {
namespace {

// White space as str.isspace() defines it: the Unicode White_Space property plus the
// information separators U+001C to U+001F.
bool is_space(UChar32 c) {
  return (c >= 0x1c && c <= 0x1f) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Byte offset of the code point boundary after `count` code points (or the end).
std::size_t offset_after(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(s, i, length);
  return static_cast<std::size_t>(i);
}

}  // namespace

std::string strip(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (!is_space(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::size_t code_point_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  std::size_t count = 0;
  for (int32_t i = 0; i < length; ++count) U8_FWD_1(s, i, length);
  return count;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, offset_after(text, count)));
}

std::string last_code_points(std::string_view text, std::size_t count) {
  std::size_t total = code_point_count(text);
  if (count >= total) return std::string(text);
  return std::string(text.substr(offset_after(text, total - count)));
}

}  // namespace qv::config::settings_text
