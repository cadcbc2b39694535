/*
 * Builds a comparison key from a reference in three steps: NFKC folding, removal of spaces and
 * invisible characters, then upper-casing.
 */
#include "utils/document_reference.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <limits>
#include <stdexcept>

#include "utils/unicode_text.h"

namespace qv::utils {

std::string reference_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // ICU takes the length as an int32_t, so longer text is refused before the cast could change its
  // size.
  if (U_FAILURE(status) ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("the reference cannot be read");
  }
  const icu::UnicodeString folded =
      nfkc->normalize(icu::UnicodeString::fromUTF8(
                          icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) throw std::runtime_error("the reference cannot be read");
  icu::UnicodeString kept;
  // Steps by whole code points: one outside the basic plane takes two UTF-16 units, and testing
  // its halves separately would misjudge it.
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    i += U16_LENGTH(c);
    if (is_space(static_cast<char32_t>(c)) || u_charType(c) == U_FORMAT_CHAR ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      continue;
    }
    kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return upper(out);
}

}  // namespace qv::utils
