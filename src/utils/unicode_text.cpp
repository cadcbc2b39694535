#include "utils/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qv::utils {
namespace {

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// Calls f(start, end, code_point) for each character; an invalid byte is one character.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!f(start, i, c)) return;
  }
}

}  // namespace

std::string strip(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_char(text, [&](int32_t start, int32_t stop, UChar32 c) {
    if (!is_space(c)) {
      if (begin == text.size()) begin = static_cast<std::size_t>(start);
      end = static_cast<std::size_t>(stop);
    }
    return true;
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string_view text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  value.toUpper(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

bool is_alpha(std::string_view text) {
  bool all = !text.empty();
  for_each_char(text, [&](int32_t, int32_t, UChar32 c) {
    all = c >= 0 && u_isalpha(c);
    return all;
  });
  return all;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](int32_t, int32_t, UChar32) {
    ++count;
    return true;
  });
  return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  for_each_char(text, [&](int32_t, int32_t stop, UChar32) {
    if (seen == count) return false;
    ++seen;
    end = static_cast<std::size_t>(stop);
    return true;
  });
  return std::string(text.substr(0, end));
}

}  // namespace qv::utils
