#include "utils/xml_parse.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>

namespace qv::utils {
namespace {

std::string root_name(const XmlDocument& doc) {
  return reinterpret_cast<const char*>(doc.root()->name);
}

TEST(XmlParse, ReadsAWellFormedDocumentKeepingWhiteSpace) {
  XmlDocument doc =
      parse_xml("<?xml version=\"1.0\"?>\n<a:R xmlns:a=\"urn:a\">\n  <a:C>t</a:C>\n</a:R>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(root_name(doc), "R");
  ASSERT_NE(doc.root()->children, nullptr);
  EXPECT_EQ(doc.root()->children->type, XML_TEXT_NODE);

  XmlDocument moved = std::move(doc);
  EXPECT_FALSE(doc);
  EXPECT_EQ(root_name(moved), "R");
}

TEST(XmlParse, RefusesHostileAndBrokenInput) {
  const struct {
    const char* name;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
       "DOCTYPE"},
      {"entity expansion", "<!doctype r [<!entity a \"aaaa\"><!entity b \"&a;&a;&a;\">]><r>&b;</r>",
       "DOCTYPE"},
      {"external DTD", "<!DOCTYPE r SYSTEM \"http://127.0.0.1/x.dtd\"><r/>", "DOCTYPE"},
      {"not well-formed", "<r><c></r>", "does not parse"},
      {"empty", "", "does not parse"},
      {"undeclared entity", "<r>&x;</r>", "does not parse"},
  };
  for (const auto& c : cases) {
    try {
      parse_xml(c.text);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const XmlParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(XmlParse, DoctypeInAnotherEncodingIsRefusedAfterParsing) {
  // UTF-16LE with a byte-order mark: the byte scan cannot see the declaration.
  const std::string ascii = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r><r/>";
  std::string utf16 = "\xFF\xFE";
  for (char c : ascii) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_FALSE(declares_dtd_or_entity(utf16));
  try {
    parse_xml(utf16);
    ADD_FAILURE() << "accepted";
  } catch (const XmlParseError& e) {
    EXPECT_NE(std::string(e.what()).find("DOCTYPE"), std::string::npos) << e.what();
  }
}

TEST(XmlParse, ElementsWithTooManyAttributesAreRefusedBeforeParsing) {
  const auto element = [](int attributes, const std::string& extra = "") {
    std::string text = "<r";
    for (int i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "='='";
    return text + extra + ">" + "</r>";
  };
  // Well inside the size limit, and slow for libxml2 to read.
  try {
    parse_xml(element(100'000));
    ADD_FAILURE() << "accepted";
  } catch (const XmlParseError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 256 attributes"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(parse_xml(element(257)), XmlParseError);
  EXPECT_THROW(parse_xml("<r><c/>" + element(257) + "</r>"), XmlParseError);
  // Namespace declarations count; quoted values, comments, CDATA and instructions do not.
  EXPECT_THROW(parse_xml(element(256, " xmlns:p='urn:p'")), XmlParseError);
  const std::string quiet =
      "<!-- a=1 b=2 --><?pi x=1 y=2?><r><![CDATA[ a=1 b=2 ]]><c v=\"a=b=c\"/></r>";
  EXPECT_NO_THROW(parse_xml(quiet, {.max_attributes = 1}));
  EXPECT_NO_THROW(parse_xml(element(256)));
}

TEST(XmlParse, SizeLimitIsCheckedBeforeParsing) {
  const std::string text = "<r>" + std::string(100, 'x') + "</r>";
  EXPECT_NO_THROW(parse_xml(text, {.max_bytes = text.size()}));
  EXPECT_THROW(parse_xml(text, {.max_bytes = text.size() - 1}), XmlParseError);
}

}  // namespace
}  // namespace qv::utils
