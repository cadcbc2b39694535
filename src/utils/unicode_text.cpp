/*
 * Classifies, trims, re-cases, converts and shortens UTF-8 text, with ICU supplying the character
 * data. Most functions walk the text through for_each_code_point, whose callback gets the byte
 * range and the code point, negative for ill-formed bytes, and returns false to stop early. Slices
 * are cut only at the ends of those ranges, so no character is split. The case functions share
 * map_case, and the Windows-1252 pair shares one table, read forwards to decode and searched to
 * encode.
 */
#include "utils/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "utils/text_case.h"
#include "utils/utf8.h"

namespace qv::utils {

namespace {

// Ill-formed bytes arrive as a negative value and are no space, so the trimming functions keep
// them.
bool is_space_code(UChar32 c) { return c >= 0 && is_space(static_cast<char32_t>(c)); }

// Windows-1252's characters for 0x80-0x9F; 0 where it has none.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

bool is_space(char32_t c) {
  // ASCII answered without ICU: tab to carriage return, the information separators, the space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  // Neither property is enough alone: U+00A0 is a space separator with another direction class,
  // while U+0085 is a control character whose direction class is block separator.
  const auto cp = static_cast<UChar32>(c);
  const auto direction = u_charDirection(cp);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR ||
         direction == U_SEGMENT_SEPARATOR || u_charType(cp) == U_SPACE_SEPARATOR;
}

bool is_alpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool is_alnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

bool is_printable(char32_t c) {
  // The plain space is itself a space separator, so it must be answered before the switch, which
  // refuses that whole category.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Quotes with ' unless the text holds a ' and no ": it's gives "it's", while a text with both
// keeps ' outside and escapes it inside.
std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for_each_code_point(text, [&](std::size_t begin, std::size_t end, UChar32 c) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for ill-formed bytes
    } else if (c == '\\' || c == quote) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!is_printable(static_cast<char32_t>(c))) {
      // The longest escape, \U0010ffff, takes 10 characters and the closing null, so 12 bytes hold
      // every case.
      char buf[12];
      if (c < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      out.append(text.substr(begin, end - begin));
    }
    return true;
  });
  out += quote;
  return out;
}

std::string lstrip(std::string_view text) {
  // Stays at the end when no other character is found, so a text of spaces alone gives an empty
  // string.
  std::size_t start = text.size();
  for_each_code_point(text, [&](std::size_t begin, std::size_t, UChar32 c) {
    if (is_space_code(c)) {
      return true;
    }
    start = begin;
    return false;
  });
  return std::string(text.substr(start));
}

std::string rstrip(std::string_view text) {
  std::size_t end = 0;
  for_each_code_point(text, [&](std::size_t, std::size_t stop, UChar32 c) {
    // The walk runs forward to the end, and each character that is no space moves the cut: for "a
    // b " it goes to 1, then 3, and the inner space survives.
    if (!is_space_code(c)) end = stop;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string strip(std::string_view text) {
  // ASCII ends are settled byte by byte; only a text ending in other bytes needs the walk.
  const auto ascii_space = [](char c) {
    // The test for ASCII keeps the tail of a UTF-8 sequence from being read as a character: "à"
    // ends in the byte 0xA0, which as a code point would be a no-break space and be cut off.
    return static_cast<unsigned char>(c) < 0x80 && is_space(static_cast<unsigned char>(c));
  };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && ascii_space(text[first])) ++first;
  while (last > first && ascii_space(text[last - 1])) --last;
  text = text.substr(first, last - first);
  // Both ends are now no ASCII space, so if both are ASCII there is nothing left to trim.
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                       static_cast<unsigned char>(text.back()) < 0x80)) {
    return std::string(text);
  }
  // These start values are crossed on purpose: if the walk meets only spaces, such as a lone
  // U+3000, start stays above end and the result is empty.
  std::size_t start = text.size();
  std::size_t end = 0;
  for_each_code_point(text, [&](std::size_t begin, std::size_t stop, UChar32 c) {
    if (!is_space_code(c)) {
      start = std::min(start, begin);
      end = stop;
    }
    return true;
  });
  return start < end ? std::string(text.substr(start, end - start)) : std::string();
}

namespace {

using CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                             UErrorCode&);

// ICU takes 32-bit lengths; a longer text (or a failure) falls back to ASCII letters.
std::string map_case(std::string_view text, CaseMapping mapping,
                     std::string (*fallback)(std::string_view)) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return fallback(text);
  }
  std::string out;
  // The size is only a first reservation, as the result can be longer: U+0390 takes 2 bytes and
  // its upper case 6.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale is named so that the result does not depend on the machine's settings; under a
  // Turkish locale "i" would become "İ".
  mapping("root", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
          nullptr, status);
  // After a failure `out` may hold part of a result, so the fallback starts again from the whole
  // text.
  return U_SUCCESS(status) ? out : fallback(text);
}

// Folding takes no locale: the default folding, not the Turkic one.
void fold_case(const char*, uint32_t options, icu::StringPiece src, icu::ByteSink& sink,
               icu::Edits* edits, UErrorCode& status) {
  icu::CaseMap::utf8Fold(options | U_FOLD_CASE_DEFAULT, src, sink, edits, status);
}

}  // namespace

std::string upper(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper, &ascii_upper);
}

std::string lower(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower, &ascii_lower);
}

// Gives a form for comparing rather than showing: "Straße" and "STRASSE" both become "strasse".
std::string casefold(std::string_view text) { return map_case(text, &fold_case, &ascii_lower); }

// Splits characters into base and marks, then drops the marks: "é" gives "e". The compatibility
// form also opens ligatures, so "ﬁ" gives "fi", while "ø" has no decomposition and stays.
// Ill-formed bytes come in as U+FFFD.
std::string decompose_without_marks(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("the text cannot be decomposed");
  }
  const icu::UnicodeString decomposed =
      nfkd->normalize(icu::UnicodeString::fromUTF8(
                          icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) throw std::runtime_error("the text cannot be decomposed");
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Marks of combining class 0, as many Indic vowel signs are, stay. The rest is not composed
    // again, so a Hangul syllable comes out as its separate letters.
    if (u_getCombiningClass(c) == 0) kept.append(c);
    // A character outside the basic plane takes two UTF-16 units; a step of one would land in the
    // middle of it.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// Returns 0 both for the byte 0 and for a byte the table leaves open, so a caller must look at the
// byte to tell them apart.
char32_t cp1252_char(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? CP1252_HIGH[byte - 0x80] : byte;
}

std::string encode_cp1252(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t, std::size_t, int32_t c) {
    // These code points equal their Windows-1252 bytes. U+0080 to U+009F do not, and as the table
    // lacks them they end as the replacement.
    if ((c >= 0 && c < 0x80) || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      return true;
    }
    // The position in the table gives the byte: U+2019 stands at index 18, so it becomes 0x92. The
    // test for c > 0 keeps ill-formed input and the table's empty entries from counting as a
    // match.
    const auto high = std::find(CP1252_HIGH.begin(), CP1252_HIGH.end(), c);
    out += c > 0 && high != CP1252_HIGH.end()
               ? static_cast<char>(0x80 + (high - CP1252_HIGH.begin()))
               : replacement;
    return true;
  });
  return out;
}

std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const char32_t c = cp1252_char(static_cast<unsigned char>(byte));
    // Only a 0 that did not come from the byte 0 is a gap: 0x81 becomes U+FFFD, while a real null
    // is kept.
    append_utf8(out, c == 0 && byte != 0 ? U'\uFFFD' : c);
  }
  return out;
}

std::string remove_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t begin, std::size_t stop, UChar32 c) {
    if (!is_space_code(c)) {
      out.append(text.substr(begin, stop - begin));
    }
    return true;
  });
  return out;
}

// Counts code points, not what a reader sees as characters: "e" followed by a combining accent
// counts as two.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](std::size_t, std::size_t, UChar32) {
    ++count;
    return true;
  });
  return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  for_each_code_point(text, [&](std::size_t, std::size_t stop, UChar32) {
    // Tested before the character is taken, so a count of 0 gives an empty string and the walk
    // stops without reading the rest of a long text.
    if (seen == count) {
      return false;
    }
    ++seen;
    end = stop;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string quoted_prefix(std::string_view text, std::size_t count) {
  std::string prefix = first_chars(text, count);
  // The prefix is an unchanged head of the text, so fewer bytes mean something was cut. With a
  // count of 3, "abcd" gives "abc…" and "abc" stays as it is; the ellipsis comes on top of the
  // count.
  if (prefix.size() < text.size()) prefix += "\u2026";
  return prefix;
}

}  // namespace qv::utils
