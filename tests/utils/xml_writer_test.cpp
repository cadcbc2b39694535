/*
 * Compares written XML byte for byte with expected text, over layout options, escaping and refused
 * characters. A small tree is built with add and goes through write_xml, while the escape
 * functions are also called directly. One attribute is parsed back with libxml2, to show that the
 * escaping survives a real reader.
 */
#include "utils/xml_writer.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>

#include "utils/xml_parse.h"

namespace qv::utils {
namespace {

XmlElement sample_tree() {
  XmlElement root("r:Root");
  root.attributes.emplace_back("xmlns:r", "urn:x");
  // The group is filled before the root gets its next child, so this reference is not used after
  // the root's children change.
  XmlElement& group = root.add("r:Group");
  group.add("r:Text", "a & b");
  group.add("r:Empty");
  root.add("r:Last", "x");
  return root;
}

TEST(XmlWriter, LayoutOptions) {
  const struct {
    const char* name;
    XmlWriteOptions options;
    const char* expected;
  } cases[] = {
      {"pretty, double quotes",
       {},
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<r:Root xmlns:r=\"urn:x\">\n"
       "  <r:Group>\n"
       "    <r:Text>a &amp; b</r:Text>\n"
       "    <r:Empty/>\n"
       "  </r:Group>\n"
       "  <r:Last>x</r:Last>\n"
       "</r:Root>\n"},
      {"single quotes, upper-case encoding, spaced empty tag, tab indent",
       {.declaration_quote = '\'',
        .encoding = "UTF-8",
        .indent = "\t",
        .space_before_self_close = true},
       "<?xml version='1.0' encoding='UTF-8'?>\n"
       "<r:Root xmlns:r=\"urn:x\">\n"
       "\t<r:Group>\n"
       "\t\t<r:Text>a &amp; b</r:Text>\n"
       "\t\t<r:Empty />\n"
       "\t</r:Group>\n"
       "\t<r:Last>x</r:Last>\n"
       "</r:Root>\n"},
      {"one line, no declaration, open-close empty element",
       {.declaration = false, .indent = std::nullopt, .self_close_empty = false},
       "<r:Root xmlns:r=\"urn:x\"><r:Group><r:Text>a &amp; b</r:Text><r:Empty></r:Empty>"
       "</r:Group><r:Last>x</r:Last></r:Root>"},
  };
  for (const auto& c : cases) {
    // Elements holding text stay on one line under every layout, since an indent inside them would
    // become part of the text. Without an indent there is no final newline either.
    EXPECT_EQ(write_xml(sample_tree(), c.options), c.expected) << c.name;
  }
}

TEST(XmlWriter, EscapingRules) {
  const XmlWriteOptions loose{
      .escape_gt = false, .escape_quot_in_text = false, .escape_apos = true};
  const struct {
    std::string text;
    XmlWriteOptions options;
    std::string expected;
  } cases[] = {
      {"<a> & \"b\" 'c'", {}, "&lt;a&gt; &amp; &quot;b&quot; 'c'"},
      {"<a> & \"b\" 'c'", loose, "&lt;a> &amp; \"b\" &apos;c&apos;"},
      {"l1\r\nl2\rl3\nl4\tend", {}, "l1\nl2\nl3\nl4\tend"},
      {"Prestación ñ €", {}, "Prestación ñ €"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_xml_text(c.text, c.options), c.expected) << c.text;
  }
  // In an attribute a newline goes out as a reference, because a parser turns a raw one into a
  // space; in text it stays as it is.
  EXPECT_EQ(escape_xml_attribute("say \"hi\"\n"), "say &quot;hi&quot;&#10;");
  // An attribute reads back as written: white space kept by reference, CR included.
  XmlElement root("r");
  root.attributes.emplace_back("v", "a\r\nb\rc\td");
  const std::string xml = write_xml(root, {});
  EXPECT_NE(xml.find("v=\"a&#13;&#10;b&#13;c&#9;d\""), std::string::npos) << xml;
  // The temporary document ends with this statement, but xmlGetProp returns an allocated copy,
  // which stays valid until xmlFree.
  xmlChar* read = xmlGetProp(parse_xml(xml).root(), BAD_CAST "v");
  EXPECT_STREQ(reinterpret_cast<const char*>(read), "a\r\nb\rc\td");
  xmlFree(read);
}

TEST(XmlWriter, RefusesTextXmlCannotHold) {
  // The explicit length 5 keeps the NUL and the x after it; built from the literal alone, the
  // string would end at "nul".
  for (const std::string& bad :
       {std::string("a\x01z"), std::string("nul\0x", 5), std::string("\xEF\xBF\xBE"),
        std::string("\xC3"), std::string("\xED\xA0\x80")}) {
    EXPECT_THROW(escape_xml_text(bad), std::invalid_argument);
    // Building the element must not throw, as it stands outside the expectation; the refusal comes
    // when it is written.
    XmlElement root("Root", bad);
    EXPECT_THROW(write_xml(root), std::invalid_argument);
  }
}

}  // namespace
}  // namespace qv::utils
