// Base64, UTF-8 stepping and ASCII case: the byte-level helpers every module shares.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/base64.h"
#include "utils/text_case.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

// The bytes FB FF split into the six-bit values 62, 63 and 60, which covers both "+" and "/". The
// zero bytes need an explicit length, or the string would end at the first one.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="},  {std::string("\0\0\0", 3), "AAAA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  // Kept out of the table because it does not round trip: decoding empty text is refused in the
  // next test.
  EXPECT_EQ(base64_encode(""), "");
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  // In "Zh==" the "h" is 33, binary 100001, but only its top two bits carry data; "g" is 32 and
  // leaves the rest zero. Refusing the former gives each byte string a single accepted spelling.
  for (const char* text : {"", "Zg", "Zg=", "Zm9v\n", "Zm 9", "Z===", "Zg==Zg==", "-_8=", "Zm9\xc3",
                           // The same bytes as "Zg==" and "Zm8=", with unused bits set.
                           "Zh==", "Zm9="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

// An error covers the longest start of a sequence that could still have become valid. E2 82 is
// such a start and counts once, while A0 cannot follow ED, so ED A0 80 gives three errors.
TEST(Utf8, StepsOverEachIllFormedSubpartAsOneError) {
  const struct {
    // One literal is split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    std::string text;
    std::u32string decoded;
    bool valid;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600", true},
      {"a\xff"
       "b",
       U"a\uFFFDb", false},
      {"\xe2\x82", U"\uFFFD", false},                            // truncated three-byte sequence
      {"\xc0\xaf", U"\uFFFD\uFFFD", false},                      // overlong '/'
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", false},            // a surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond U+10FFFF
      {std::string("\0", 1), std::u32string(1, U'\0'), true},
      {"", U"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_utf8(c.text), c.decoded);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
  EXPECT_EQ(next_code_point("x\xe2\x82\xac", 1).code_point, 0x20AC);
  EXPECT_EQ(next_code_point("x\xe2\x82\xac", 1).length, 3u);
  // The length stops before the "z", so the next step still decodes that letter.
  EXPECT_EQ(next_code_point("\xe2\x82z", 0).length, 2u);
}

TEST(TextCase, ChangesOnlyAsciiLetters) {
  // The characters @ [ ` { sit directly beside the letter ranges in ASCII, so a bound that is off
  // by one would change them.
  EXPECT_EQ(ascii_lower("ES-Ñá Z09@[`{"), "es-Ñá z09@[`{");
  EXPECT_EQ(ascii_upper("es-ñÁ z09@[`{"), "ES-ñÁ Z09@[`{");
  // "/" and ":" flank the digits in the same way, and the last two bytes are negative where char
  // is signed.
  for (char c : std::string("/:@[`{\xc3\xa9")) {
    EXPECT_FALSE(is_ascii_digit(c) || is_ascii_letter(c)) << static_cast<int>(c);
  }
  EXPECT_TRUE(is_ascii_digit('0') && is_ascii_digit('9') && is_ascii_digit(U'5'));
  EXPECT_FALSE(is_ascii_digit(U'\u0665'));  // ARABIC-INDIC DIGIT FIVE
  EXPECT_TRUE(is_ascii_upper('Z') && !is_ascii_upper('z') && is_ascii_lower('a'));
}

}  // namespace
}  // namespace qv::utils
