/*
 * Checks the text helpers against Python, which serves as the reference for white space and case
 * mapping, and against fixed examples for trimming, counting, cutting and repr. The comparisons
 * build the same list on both sides, one entry per code point in the same order, and compare the
 * whole output. They need /usr/bin/python3.
 */
#include "utils/unicode_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/test_env.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(UnicodeText, WhiteSpaceIsTheReferenceLanguagesSet) {
  const auto run = qv::testing::run_command(
      "/usr/bin/python3 -c 'print(\",\".join(str(c) for c in range(0x110000) "
      "if chr(c).isspace()))'");
  ASSERT_EQ(run.status, 0);
  std::string ours;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates are not characters UTF-8 can carry, and Python counts none of them as space, so
    // skipping them leaves the lists equal.
    if (c >= 0xD800 && c < 0xE000) continue;
    if (is_space(c)) ours += (ours.empty() ? "" : ",") + std::to_string(c);
  }
  EXPECT_EQ(ours + "\n", run.output);
}

TEST(UnicodeText, CaseMappingsMatchTheReferenceLanguageCodePointByCodePoint) {
  // Latin, Greek, Cyrillic, Latin Extended Additional, Greek Extended and the ligatures.
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x20, 0x24F}, {0x370, 0x52F}, {0x1E00, 0x1FFF}, {0xFB00, 0xFB06}};
  const struct {
    const char* method;
    std::string (*ours)(std::string_view);
  } mappings[] = {{"upper", upper}, {"lower", lower}, {"casefold", casefold}};
  for (const auto& mapping : mappings) {
    std::string script = "import sys\nfor r in [";
    std::string ours;
    for (const auto& [from, to] : ranges) {
      script += "(" + std::to_string(from) + "," + std::to_string(to) + "),";
      // Each code point is mapped alone, so rules that look at neighbours, such as the final
      // sigma, do not come into play.
      for (char32_t c = from; c <= to; ++c) ours += mapping.ours(utf8(c)) + "\n";
    }
    script += std::string("]:\n  for c in range(r[0], r[1] + 1):\n") +
              "    sys.stdout.buffer.write((chr(c)." + mapping.method +
              "() + '\\n').encode('utf-8', 'surrogatepass'))\n";
    // The quoted EOF keeps the shell from expanding anything in the script.
    const auto run = qv::testing::run_command("/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(ours, run.output) << mapping.method;
  }
}

TEST(UnicodeText, TrimsCountsAndCuts) {
  EXPECT_EQ(strip("\u00a0\u3000 es\t\n"), "es");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(lstrip("  ~12 "), "~12 ");
  EXPECT_EQ(remove_spaces(" 12\u00a034 5\n"), "12345");
  EXPECT_EQ(upper("straße ñ"), "STRASSE Ñ");
  EXPECT_EQ(char_count("ÑA"), 2u);
  // The limit counts characters, not bytes: Ñ takes two bytes, so these five characters are six
  // bytes.
  EXPECT_EQ(first_chars("ESPAÑA", 5), "ESPAÑ");
  EXPECT_EQ(first_chars("É", 2), "É");
}

TEST(UnicodeText, BytesThatAreNotUtf8AreKept) {
  // Each stray byte counts as one character: a, ff, fe, the blank and b make 5.
  const std::string bad = "a\xff\xfe b";
  EXPECT_EQ(strip(" " + bad + " "), bad);
  // The literal is split because a b right after \xfe would be read as another hex digit.
  EXPECT_EQ(remove_spaces(bad),
            "a\xff\xfe"
            "b");
  EXPECT_EQ(char_count(bad), 5u);
}

// Double quotes are chosen only when the text has a single quote and no double one. Characters
// that do not print, such as U+00AD and U+200B, are escaped, while the euro sign stays as it is.
TEST(UnicodeText, ReprQuotesAndEscapesAsTheReferenceLanguage) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"it's", "\"it's\""},
      {"a'\"b", "'a\\'\"b'"},
      {"tab\there", "'tab\\there'"},
      {"\\", "'\\\\'"},
      {"\u00a0\u00ad\x01", "'\\xa0\\xad\\x01'"},
      {"\u20ac\u200b", "'\u20ac\\u200b'"},
      {"\U0001F600\U000E0001", "'\U0001F600\\U000e0001'"},
      {"x\n\r", "'x\\n\\r'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qv::utils
