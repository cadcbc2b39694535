#include "config/languages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::config {
namespace {

TEST(NormalizeLanguage, ReadsTrimmedLowerCaseCodesOnly) {
  struct Case {
    std::string_view code;
    std::string_view fallback;
    std::string_view expected;
  };
  const Case cases[] = {
      {"es", "es", "es"},
      {"  ES  ", "es", "es"},
      {"PT", "es", "pt"},
      {"\tCa\n", "es", "ca"},
      {"\xC2\xA0"
       "de\xE3\x80\x80",
       "es", "de"},  // no-break space and ideographic space are white space too
      {"es-ES", "es", "es"},
      {"es-ES", "en", "en"},
      {"pt_PT", "en", "en"},
      {"pt-BR", "fr", "fr"},
      {"cat", "en", "en"},
      {"english", "es", "es"},
      {"", "it", "it"},
      {"   ", "de", "de"},
      {"e s", "en", "en"},
      {"\xE2\x84\xAA"
       "o",
       "en", "en"},  // KELVIN SIGN lower-cases to "k": still no code
      {"es", "whatever", "es"},
      {"xx", "not-a-code", "not-a-code"},  // the fallback comes back unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_language(c.code, c.fallback), c.expected) << "code " << c.code;
  }
  EXPECT_EQ(normalize_language("xx"), "es");
}

TEST(NormalizeLanguage, DynamicValuesThatAreNotTextGiveTheFallback) {
  EXPECT_EQ(normalize_language(json(nullptr)), "es");
  EXPECT_EQ(normalize_language(json(nullptr), "en"), "en");
  EXPECT_EQ(normalize_language(json(3), "en"), "en");
  EXPECT_EQ(normalize_language(json(true), "fr"), "fr");
  EXPECT_EQ(normalize_language(json::array({"en"}), "de"), "de");
  EXPECT_EQ(normalize_language(json(" IT "), "en"), "it");
}

TEST(IsSupported, OnlyExactCodes) {
  for (std::string_view code : SUPPORTED_LANGUAGES) EXPECT_TRUE(is_supported(code)) << code;
  for (std::string_view code : {"ES", " es", "es ", "es-ES", "", "cat", "eng"}) {
    EXPECT_FALSE(is_supported(code)) << "'" << code << "'";
  }
  EXPECT_TRUE(is_supported(json("pt")));
  EXPECT_FALSE(is_supported(json(nullptr)));
  EXPECT_FALSE(is_supported(json(7)));
  EXPECT_FALSE(is_supported(json("PT")));
}

}  // namespace
}  // namespace qv::config
