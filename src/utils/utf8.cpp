/*
 * Decoding rests on one ICU step in next_code_point, and the validity check, the decoder and the
 * replacer all walk a text through it with for_each_code_point, differing in what they do with -1.
 * append_utf8 goes the other way with plain bit arithmetic.
 */
#include "utils/utf8.h"

#include <unicode/utf8.h>

namespace qv::utils {

Utf8Step next_code_point(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  auto i = static_cast<int64_t>(pos);
  UChar32 c = 0;
  // Moves i past the sequence read, or past at least one byte when it is ill-formed, so a caller's
  // loop makes progress.
  U8_NEXT(bytes, i, length, c);
  return {c < 0 ? -1 : c, static_cast<std::size_t>(i) - pos};
}

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  // The assigned value is also the visitor's answer, so the first ill-formed sequence ends the
  // walk.
  for_each_code_point(text, [&](std::size_t, std::size_t, int32_t c) { return valid = c >= 0; });
  return valid;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t, std::size_t, int32_t c) {
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    return true;
  });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t code_point) {
    if (code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

}  // namespace qv::utils
