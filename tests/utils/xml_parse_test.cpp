/*
 * Checks one set of refusal rules through two readers: the parse that builds a tree and the
 * streamed read that sends events. The cases cover size, declared DTDs or entities, attribute
 * count and well-formedness, and compare the kind or message of the XmlParseError thrown. Small
 * helpers turn each outcome into a plain value, a kind or a string, so that both readers can be
 * held against the same table. Wide encodings are built by hand, because the search for
 * declarations has to work on raw bytes before libxml2 sees them.
 */
#include "utils/xml_parse.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utils {
namespace {

// libxml2 stores names as unsigned xmlChar, hence the cast, and keeps the prefix apart, so a:R
// gives "R". The document must hold a root, since the pointer is not checked.
std::string root_name(const XmlDocument& doc) {
  return reinterpret_cast<const char*>(doc.root()->name);
}

TEST(XmlParse, ReadsAWellFormedDocumentKeepingWhiteSpace) {
  XmlDocument doc =
      parse_xml("<?xml version=\"1.0\"?>\n<a:R xmlns:a=\"urn:a\">\n  <a:C>t</a:C>\n</a:R>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(root_name(doc), "R");
  ASSERT_NE(doc.root()->children, nullptr);
  // The newline and two spaces before a:C are the first child; a parse that dropped blank text
  // would give an element here.
  EXPECT_EQ(doc.root()->children->type, XML_TEXT_NODE);

  XmlDocument moved = std::move(doc);
  // Moving hands the tree over and leaves the source false.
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
      {"a declaration after a comment, in mixed case", "<!-- c --><!DocTyPe r><r/>", "DOCTYPE"},
      {"not well-formed", "<r><c></r>", "does not parse"},
      {"empty", "", "does not parse"},
      {"undeclared entity", "<r>&x;</r>", "does not parse"},
  };
  for (const auto& c : cases) {
    try {
      parse_xml(c.text);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const XmlParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// The text in UTF-16 or UTF-32 code units of the given order, with or without a byte-order mark.
std::string wide(std::string_view ascii, std::size_t unit, bool big_endian, bool mark) {
  std::string out;
  const auto put = [&](uint32_t value) {
    for (std::size_t i = 0; i < unit; ++i) {
      // Picks which byte goes out first. For 0xFEFF with unit 2, big endian shifts by 8 then 0 and
      // writes FE FF; little endian shifts by 0 then 8 and writes FF FE.
      const std::size_t shift = 8 * (big_endian ? unit - 1 - i : i);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  };
  if (mark) put(0xFEFF);
  // Each char becomes one code unit, which is right only for ASCII. The unsigned cast keeps a
  // negative char from spreading its sign into the upper bytes.
  for (char c : ascii) put(static_cast<unsigned char>(c));
  return out;
}

XmlErrorKind kind_of(std::string_view text) {
  try {
    parse_xml(text);
  } catch (const XmlParseError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "accepted: " << text;
  // Only gives the function a value: the failure above is already recorded, so a caller expecting
  // malformed fails too.
  return XmlErrorKind::malformed;
}

TEST(XmlParse, DeclarationsAreFoundInWideEncodingsBeforeParsing) {
  const std::string doctype = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r><r/>";
  // The search does not skip comments: an entity declaration inside one counts as well.
  const std::string entity = "<?xml version=\"1.0\"?><!-- <!ENTITY x 'y'> --><r/>";
  for (const std::size_t unit : {2u, 4u}) {
    for (const bool big_endian : {false, true}) {
      for (const bool mark : {false, true}) {
        SCOPED_TRACE(::testing::Message() << unit << " " << big_endian << " " << mark);
        EXPECT_TRUE(declares_dtd_or_entity(wide(doctype, unit, big_endian, mark)));
        EXPECT_TRUE(declares_dtd_or_entity(wide(entity, unit, big_endian, mark)));
        // The bare word in element text must not match.
        EXPECT_FALSE(declares_dtd_or_entity(wide("<r>DOCTYPE</r>", unit, big_endian, mark)));
      }
    }
  }
  EXPECT_EQ(kind_of(wide(doctype, 2, false, true)), XmlErrorKind::dtd);
  // A UTF-16 document without a declaration parses to the same tree as its UTF-8 bytes.
  const XmlDocument doc = parse_xml(wide("<r><c>t</c></r>", 2, true, true));
  EXPECT_EQ(root_name(doc), "r");
}

TEST(XmlParse, DoctypeInAnotherEncodingIsRefusedAfterParsing) {
  // UTF-7 passes any byte scan; libxml2 decodes it and the parsed document shows the DOCTYPE.
  const std::string utf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADwAIQ-DOCTYPE r+AD4-<r/>";
  // The scan has to miss it first; otherwise the refusal below would not show that the check after
  // parsing works.
  EXPECT_FALSE(declares_dtd_or_entity(utf7));
  EXPECT_EQ(kind_of(utf7), XmlErrorKind::dtd);
}

TEST(XmlParse, RefusalsTellTheirKind) {
  const std::string text = "<r>" + std::string(100, 'x') + "</r>";
  try {
    // The limit is the 107 bytes of the text, and the 9 added bytes pass it. They also spell a
    // DOCTYPE, so getting too_large shows that size is judged first.
    parse_xml(text + "<!DOCTYPE", {.max_bytes = text.size()});
    ADD_FAILURE() << "accepted";
  } catch (const XmlParseError& e) {
    EXPECT_EQ(e.kind(), XmlErrorKind::too_large);
  }
  EXPECT_EQ(kind_of("<!DOCTYPE r><r/>"), XmlErrorKind::dtd);
  EXPECT_EQ(kind_of("<r><c></r>"), XmlErrorKind::malformed);
  EXPECT_EQ(kind_of(""), XmlErrorKind::malformed);
}

// Puts a refusal in the same string form as recorded events, so one column of the table can expect
// either.
std::string refused(XmlErrorKind kind) {
  return "refused " + std::to_string(static_cast<int>(kind));
}

// The events of a streamed read as text: "<name" for a start, ">" for an end, the text pieces
// joined; or how it was refused.
std::string streamed(std::string_view text) {
  struct Recorder : XmlEvents {
    std::string out;
    void start(std::string_view name) override { out += "<" + std::string(name); }
    void end() override { out += ">"; }
    void text(std::string_view characters) override { out += characters; }
  } recorder;
  try {
    read_xml_events(text, recorder, {.max_bytes = 200});
  } catch (const XmlParseError& e) {
    // Events recorded before the error are dropped: a document that breaks late compares as a
    // refusal alone.
    return refused(e.kind());
  }
  return recorder.out;
}

// A streamed read accepts and refuses what the tree's parse does, and reports what the tree
// would hold.
TEST(XmlParse, StreamedReadRefusesWhatTheTreeRefuses) {
  const std::string utf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADwAIQ-DOCTYPE r+AD4-<r/>";
  const struct {
    const char* name;
    std::string text;
    // In the first case "<R" is followed by the blank, then "<C", the joined text "1&<2>3" and
    // ">", then "<D>" for the empty element and ">" for the root. Names lose their prefix and the
    // comment leaves no event.
    std::string events;
  } cases[] = {
      {"elements, prefixes, white space, references and CDATA",
       "<?xml version=\"1.0\"?>\n<a:R xmlns:a=\"urn:a\"> <a:C>1&amp;<![CDATA[<2>]]>&#51;</a:C>"
       "<!-- c --><D/></a:R>",
       "<R <C1&<2>3><D>>"},
      {"a DOCTYPE", "<!DOCTYPE r><r/>", refused(XmlErrorKind::dtd)},
      {"a DOCTYPE only the parser sees", utf7, refused(XmlErrorKind::dtd)},
      {"over the size", "<r>" + std::string(200, 'x') + "</r>", refused(XmlErrorKind::too_large)},
      {"broken after its first elements", "<r><c>t</c><d></r>", refused(XmlErrorKind::malformed)},
      {"an undeclared entity", "<r>&x;</r>", refused(XmlErrorKind::malformed)},
      {"empty", "", refused(XmlErrorKind::malformed)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamed(c.text), c.events) << c.name;
    // kind_of parses with the default limits, not the 200 bytes used for streaming, so the text of
    // 207 bytes is left out of the comparison.
    if (c.events.starts_with("refused") && c.text.size() <= 200) {
      EXPECT_EQ(refused(kind_of(c.text)), c.events) << c.name;
    }
  }
}

TEST(XmlParse, ElementsWithTooManyAttributesAreRefusedBeforeParsing) {
  // Every value is itself an equals sign, so 256 attributes hold 512 of them and a count that
  // looked inside quotes would refuse too early. The extra text lands inside the start tag.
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
  // The limit holds for an element further down, not just for the root.
  EXPECT_THROW(parse_xml("<r><c/>" + element(257) + "</r>"), XmlParseError);
  // Namespace declarations count; quoted values, comments, CDATA and instructions do not.
  EXPECT_THROW(parse_xml(element(256, " xmlns:p='urn:p'")), XmlParseError);
  const std::string quiet =
      "<!-- a=1 b=2 --><?pi x=1 y=2?><r><![CDATA[ a=1 b=2 ]]><c v=\"a=b=c\"/></r>";
  // With a limit of 1, only the attribute v may be counted; one more taken from the comment, the
  // instruction, the CDATA or the quoted value would throw.
  EXPECT_NO_THROW(parse_xml(quiet, {.max_attributes = 1}));
  EXPECT_NO_THROW(parse_xml(element(256)));
}

TEST(XmlParse, SizeLimitIsCheckedBeforeParsing) {
  const std::string text = "<r>" + std::string(100, 'x') + "</r>";
  EXPECT_NO_THROW(parse_xml(text, {.max_bytes = text.size()}));
  // The limit is inclusive: 107 bytes pass at 107 and are refused at 106.
  EXPECT_THROW(parse_xml(text, {.max_bytes = text.size() - 1}), XmlParseError);
}

}  // namespace
}  // namespace qv::utils
