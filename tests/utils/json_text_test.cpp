/*
 * Checks the JSON writers and readers against answers obtained another way. The dump functions are
 * compared with Python's json.dumps, run as a child process, with fixed text, or with the
 * library's own dump. The readers are compared with the library's parser, and the partial readers
 * (spared members, array elements, a single member) with a reading of the whole text. Most tests
 * walk a table of texts paired with an outcome, where a refusal shows as an exception, a discarded
 * value or an empty optional. Tests share no state beyond the fixture and a few helpers, but those
 * that call python_dumps need /usr/bin/python3.
 */
#include "utils/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"
#include "utils/pyconv.h"

namespace qv::utils {
namespace {

class JsonTextTest : public qv::testing::IsolatedTest {
 protected:
  // The reference json.dumps of the same document with the given keyword arguments.
  std::string python_dumps(const json& document, const std::string& kwargs) {
    auto input = root() / "doc.json";
    // The document reaches Python through the library's plain dump, which throws on invalid UTF-8
    // and writes NaN and infinities as null. The helper therefore suits only documents with valid
    // text and finite numbers; the tests for the other values compare with literal strings
    // instead.
    qv::testing::write_file(input, document.dump());
    auto output = root() / "out.txt";
    // The script sits in single quotes for the shell, so kwargs may hold double quotes but no
    // single quote, and both paths go in unquoted, so root() must contain no spaces. OrderedDict
    // keeps the members in file order, and newline="" stops Python from translating the line ends
    // that the indented variants write.
    std::string command =
        "/usr/bin/python3 -c 'import json,sys,collections\n"
        "d=json.load(open(sys.argv[1],encoding=\"utf-8\"),object_pairs_hook=collections."
        "OrderedDict)\n"
        "open(sys.argv[2],\"w\",encoding=\"utf-8\",newline=\"\").write(json.dumps(d," +
        kwargs + "))' " + input.string() + " " + output.string();
    auto result = qv::testing::run_command(command);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string. After a failed run the helper still goes on to
    // read the output file.
    EXPECT_EQ(result.status, 0) << command;
    return qv::testing::read_file(output);
  }
};

// Each member aims at a place where JSON writers tend to differ: U+007F, which Python escapes
// under ensure_ascii but writes raw otherwise, an emoji that becomes a surrogate pair in ASCII,
// floats such as 1.0, 1e16 and -0.0 whose spelling must match, empty containers, and a non-ASCII
// member name for escaping and sorting.
json sample_document() {
  return json::parse(R"({
    "zeta": "plain",
    "accent": "Cañada Fábrica – niño",
    "emoji": "\ud83d\ude00 ok",
    "controls": "tab\there\nline\u0001\u007f\"quote\" back\\slash",
    "numbers": [0, -3, 12345678901234, 1.0, 0.1, 2.675, 1e16, 1.5e-05, -0.0, 123.45],
    "flags": [true, false, null],
    "empty_list": [],
    "empty_object": {},
    "nested": {"b": {"c": [1, {"d": []}]}, "a": "x"},
    "Ümlaut key": 1
  })");
}

TEST_F(JsonTextTest, MatchesTheReferenceDumpsInEveryVariant) {
  const json document = sample_document();
  // The two halves of a row must ask for the same layout, so a new option needs its Python
  // argument beside it. Two rows are easy to misread: indent=0 still breaks lines, only without
  // leading spaces, and with any indent Python's default item separator loses its trailing space.
  const struct {
    JsonTextOptions options;
    std::string kwargs;
  } variants[] = {
      {{}, "ensure_ascii=True"},
      {{.ensure_ascii = false}, "ensure_ascii=False"},
      {{.indent = 4}, "indent=4"},
      {{.indent = 2, .ensure_ascii = false}, "indent=2, ensure_ascii=False"},
      {{.indent = 0}, "indent=0"},
      {{.item_separator = ",", .key_separator = ":"}, "separators=(\",\", \":\")"},
      {{.sort_keys = true}, "sort_keys=True"},
      {{.ensure_ascii = false, .item_separator = ",", .key_separator = ":", .sort_keys = true},
       "ensure_ascii=False, separators=(\",\", \":\"), sort_keys=True"},
  };
  for (const auto& variant : variants) {
    EXPECT_EQ(dump_json(document, variant.options), python_dumps(document, variant.kwargs))
        << variant.kwargs;
  }
}

TEST_F(JsonTextTest, SettingsLayoutIsIndentFourAsciiWithoutFinalNewline) {
  const json document = sample_document();
  std::string text = dump_settings_json(document);
  EXPECT_EQ(text, python_dumps(document, "indent=4"));
  EXPECT_NE(text.back(), '\n');
  // Finding the escape in the text shows that the settings layout is ASCII on its own account, not
  // merely equal to whatever the helper returned.
  EXPECT_NE(text.find("Ca\\u00f1ada"), std::string::npos);
}

TEST_F(JsonTextTest, WritesNonFiniteFloatsAsTheReferenceDoes) {
  json values = json::array({std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()});
  // These are Python's spellings, which strict JSON does not allow. They are compared as a literal
  // because python_dumps would hand Python null for all three.
  EXPECT_EQ(dump_json(values), "[NaN, Infinity, -Infinity]");
}

// A blob read from a row (a binary value) is written as the list of its bytes, nested or not.
TEST_F(JsonTextTest, WritesABlobAsItsBytes) {
  EXPECT_EQ(dump_json(json::binary({})), "[]");
  EXPECT_EQ(dump_json(json::binary({100, 101, 0, 255})), "[100, 101, 0, 255]");
  EXPECT_EQ(dump_json(json::object({{"b", json::binary({1})}})), "{\"b\": [1]}");
}

TEST_F(JsonTextTest, ReplacesInvalidUtf8InsteadOfWritingIt) {
  // The literal is split because b is a hex digit: written as one piece, the escape would run on
  // and take in the b.
  json value = std::string(
      "a\xff"
      "b");
  // One bad byte becomes one U+FFFD and the letters around it stay. With ASCII output it appears
  // as an escape, otherwise as the three bytes EF BF BD.
  EXPECT_EQ(dump_json(value), "\"a\\ufffdb\"");
  EXPECT_EQ(dump_json(value, {.ensure_ascii = false}),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST_F(JsonTextTest, ReadsWhatItWritesNonFiniteFloatsIncluded) {
  const double inf = std::numeric_limits<double>::infinity();
  // The words NaN and Infinity also appear as a member name, as whole strings and between escaped
  // quotes. A reader that replaced them without tracking where strings begin and end would change
  // this document.
  const json written = json::object({{"NaN", "Infinity"},
                                     {"a", json::array({inf, -inf, nullptr, 1.5, "-Infinity"})},
                                     {"q", "say \"NaN\" \\"},
                                     {"n", std::numeric_limits<double>::quiet_NaN()}});
  for (const std::string& text : {dump_json(written), dump_settings_json(written)}) {
    SCOPED_TRACE(text);
    // Without the non_finite option the same text is refused, so a caller has to ask for these
    // numbers explicitly.
    EXPECT_THROW(parse_json(text), json::exception);
    const json read = parse_json(text, {.non_finite = true});
    // The comparison is made on written text because NaN is not equal to itself, so comparing the
    // two trees directly would fail even after a perfect reading.
    EXPECT_EQ(dump_json(read), dump_json(written));
    EXPECT_TRUE(read["a"][2].is_null());
    EXPECT_TRUE(std::isnan(read["n"].get<double>()));
  }
  // Near misses that stay refused with the option on: wrong case, a signed NaN, a word cut short
  // or run on, a plus sign, a missing comma, and an object or string left open.
  for (const char* text : {"[nan]", "[-NaN]", "[Infinit]", "[+Infinity]", "[NaNx]", "{\"a\": NaN",
                           "[1 NaN]", "\"NaN"}) {
    EXPECT_THROW(parse_json(text, {.non_finite = true}), json::exception) << text;
  }
}

TEST_F(JsonTextTest, ReadsStrictJsonWithLoneSurrogatesReplaced) {
  struct Case {
    const char* text;
    const char* read;  // dump_json of the value; null: refused
  };
  const Case cases[] = {
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["a\udc00b", "\uDBFF"])", R"(["a\ufffdb", "\ufffd"])"},
      {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
      {R"({"\ud83d": "\ud83d\ude00"})", R"({"\ufffd": "\ud83d\ude00"})"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, no escape
      {R"(["\ud800\u12"])", nullptr},
      {"[NaN]", nullptr},
      {"{\"discount\": Infinity}", nullptr},
      {"[-Infinity]", nullptr},
      {"[1e999]", nullptr},
      {"{\"a\": -1E+400}", nullptr},
      {"[1,]", nullptr},
      {"// c\n1", nullptr},
      {"[\"a\xff\"]", nullptr},
  };
  // Overflow and underflow are treated differently: 1e999 is refused in the table above, while
  // 1e-999 is read as 0.0.
  EXPECT_EQ(dump_json(parse_json("[1e308, 1e-999]")), "[1e+308, 0.0]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.read == nullptr) {
      EXPECT_THROW(parse_json(c.text), json::exception);
    } else {
      EXPECT_EQ(dump_json(parse_json(c.text)), c.read);
    }
  }
}

TEST_F(JsonTextTest, NestingAndSizeAreBounded) {
  const auto lists = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"k\": ";
    return text + "1" + std::string(depth, '}');
  };
  // The default limit is 64 levels and is inclusive. Arrays and objects count alike, so below an
  // array around 64 objects is refused just as 65 arrays are.
  EXPECT_EQ(dump_json(parse_json(lists(64))), lists(64));
  EXPECT_EQ(dump_json(parse_json(objects(64))), objects(64));
  // Brackets inside text are not nesting; a closed list frees its level for the next one.
  EXPECT_NO_THROW(
      parse_json("[\"" + std::string(100, '[') + "\\\"[\", " + lists(63) + ", " + lists(63) + "]"));
  for (const std::string& text : {lists(65), objects(65), "[" + objects(64) + "]"}) {
    EXPECT_THROW(parse_json(text), JsonLimitError) << text;
  }
  EXPECT_THROW(parse_json(lists(3), {.max_depth = 2}), JsonLimitError);
  // The byte limit counts the whole text, quotes included, and is inclusive: 20 letters make 22
  // bytes and are refused at 21, while 19 letters make exactly 21 and are read.
  EXPECT_THROW(parse_json("\"" + std::string(20, 'a') + "\"", {.max_bytes = 21}), JsonLimitError);
  EXPECT_EQ(parse_json("\"" + std::string(19, 'a') + "\"", {.max_bytes = 21}),
            json(std::string(19, 'a')));

  // Nothing is written deeper than it may be read, however the value was made.
  json deep = json::array();
  // The empty array is already one level, so 63 wraps give 64. The object put around it afterwards
  // makes the 65th, which the writer refuses.
  for (int i = 1; i < 64; ++i) deep = json::array({deep});
  EXPECT_TRUE(json_depth_within(deep, 64));
  EXPECT_EQ(dump_json(deep), lists(64));
  deep = json::object({{"k", deep}});
  EXPECT_FALSE(json_depth_within(deep, 64));
  EXPECT_THROW(dump_settings_json(deep), JsonLimitError);
}

// Written as json::dump writes it, whatever the value holds.
TEST_F(JsonTextTest, CompactTextIsWhatDumpWrites) {
  const std::string long_text = std::string(5000, 'x') + "\"<a b='1'>\\</a>\n\t\r\b\f\x01\x1f\x7f";
  // Here the library's dump is the reference, and it differs from dump_json: NaN and infinities
  // become null, and a binary value becomes an object with its bytes and subtype rather than a
  // bare list. Changing dump_compact_json to share dump_json's rules would break these rows.
  const json values[] = {
      json::object(),
      json::array(),
      "",
      long_text,
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad \xC3\x28 and \xED\xA0\x80 and \xFF end",
      json::object({{"k\"ey\xC3\xA9", "v"}, {"bad\xFF", 1}, {"n", nullptr}, {"t", true}}),
      json::array({1, -2, 18446744073709551615ull, 0.1, 1e16, -0.0, 1e-300,
                   std::numeric_limits<double>::infinity(), std::nan(""), false}),
      json::object({{"payload", json::object({{"xml", long_text},
                                              {"list", json::array({"a", json::object()})}})}}),
      json::binary({1, 2, 3}),
  };
  for (const json& value : values) {
    // The trace is written in ASCII so that cutting it at 80 bytes cannot split a character.
    SCOPED_TRACE(value.dump(-1, ' ', true, json::error_handler_t::replace).substr(0, 80));
    EXPECT_EQ(dump_compact_json(value), value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// What is spared reads as parse_json reads it, put back into the value it leaves; what
// parse_json refuses, inside a spared member or not, is refused alike.
TEST_F(JsonTextTest, SparedMembersReadAsTheReaderReadsThem) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> texts;  // none: built whole; empty: refused
  };
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Only an object found as p directly in an element of the top-level array r is spared, and entry
  // i of the result belongs to element i. In the second row a number, a p one level too deep and a
  // p that is a number each leave an empty entry, and only the fourth element yields text.
  const Case cases[] = {
      {R"({"r": [{"p": {"a": 1}}, {"q": 1, "p" : {"x": [1, "]}\"", {}], "y": "\u00e9\ud83d\ude00"}} ]})",
       std::vector<std::string>{R"({"a": 1})",
                                R"({"x": [1, "]}\"", {}], "y": "\u00e9\ud83d\ude00"})"}},
      {" {\"x\": {\"r\": 1}, \"r\":\n[ 7, {\"q\": {\"p\": 1}}, {\"p\":-1.5e3}, {\"p\": {\"ñ\": "
       "\"€\"}} ] } ",
       std::vector<std::string>{"", "", "", "{\"ñ\": \"€\"}"}},
      {R"({"r": []})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"k": "a\ud800"}}]})", std::nullopt},
      {R"({"r": [{"p": {}, "p": {}}]})", std::nullopt},
      {R"({"r": [{"\u0070": {}, "p": {}}]})", std::nullopt},
      {R"({"r": [], "r": [{"p": {}}]})", std::nullopt},
      {R"({"r": {"p": {}}})", std::nullopt},
      {R"([{"r": []}])", std::nullopt},
      {R"({"r": [{"p": {"n": 1e999}}]})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"n": 1e-999}}]})", std::nullopt},
      {R"({"r": [{"p": {"a": 01}}]})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": 1,}}]})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": tru}}]})", std::vector<std::string>{}},
      {"{\"r\": [{\"p\": {\"a\": \"tab\there\"}}]}", std::vector<std::string>{}},
      {"{\"r\": [{\"p\": {\"a\": \"\xC3\x28\"}}]}", std::vector<std::string>{}},
      {"{\"r\": [{\"p\": {\"a\": \"\xED\xA0\x80\"}}]}", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": "\x41"}}]})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": 1}}]} x)", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": 1}})", std::vector<std::string>{}},
      {R"({"r": [{"p": {"a": 1}}], "z": [1,]})", std::vector<std::string>{}},
      {R"({"r": [{"p": )" + deep + "}]}", std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The entry put in beforehand shows that the call clears the vector: where the value is built
    // whole, texts must come back empty.
    std::vector<std::string_view> texts = {"left over"};
    json whole;
    try {
      whole = parse_json(c.text);
    } catch (const std::exception&) {
      EXPECT_TRUE(c.texts && c.texts->empty()) << "refused by parse_json";
      // Only the fact of a refusal is compared, not the exception's type.
      EXPECT_ANY_THROW(parse_json_sparing(c.text, {}, {"r", "p"}, texts));
      continue;
    }
    json value = parse_json_sparing(c.text, {}, {"r", "p"}, texts);
    ASSERT_TRUE(c.texts.has_value() || texts.empty());
    if (!c.texts) {
      EXPECT_EQ(value, whole);
      continue;
    }
    ASSERT_EQ(std::vector<std::string>(texts.begin(), texts.end()), *c.texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].empty()) continue;
      // A spared member leaves an empty object in its place, so the tree keeps its shape. Parsing
      // the text and putting it back there must give the same value as the full reading.
      EXPECT_EQ(value["r"][i]["p"], json::object());
      value["r"][i]["p"] = parse_json(texts[i]);
    }
    EXPECT_EQ(value, whole);
  }
  std::vector<std::string_view> texts;
  // The size limit applies to the sparing reader as well: this text is 18 bytes long and the limit
  // is 8.
  EXPECT_THROW(parse_json_sparing(R"({"r": [{"p": {}}]})", {.max_bytes = 8}, {"r", "p"}, texts),
               JsonLimitError);
}

// The elements of an array the program or SQLite wrote, split by brackets and strings alone,
// and read without building them as the parser reads them.
TEST_F(JsonTextTest, ArrayElementsSplitAndReadAsTheParserReadsThem) {
  struct Split {
    std::string text;
    std::optional<std::vector<std::string>> elements;  // none: no array
  };
  const Split splits[] = {
      {"[]", std::vector<std::string>{}},
      {" [ ] ", std::vector<std::string>{}},
      {R"(["F1",121.5,null,true])", std::vector<std::string>{R"("F1")", "121.5", "null", "true"}},
      {R"( [ "a,b" , {"k":[1,"]"]} ,[[]], "x\"],\\" ] )",
       std::vector<std::string>{R"("a,b")", R"({"k":[1,"]"]})", "[[]]", R"("x\"],\\")"}},
      {R"(["a")", std::nullopt},
      {R"(["a])", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1] 2", std::nullopt},
      {R"("a")", std::nullopt},
      {"", std::nullopt},
  };
  // The vector is reused from row to row, so each successful split has to replace what the
  // previous one left. After a failed split its contents are not checked.
  std::vector<std::string_view> out = {"left over"};
  for (const Split& c : splits) {
    SCOPED_TRACE(c.text);
    const bool split = trusted_array_elements(c.text, out);
    EXPECT_EQ(split, c.elements.has_value());
    if (c.elements) {
      EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), *c.elements);
    }
  }

  // A token read in place is what the parser reads; every other is left to the parser.
  const std::string tokens[] = {R"("")",
                                R"("Peña Ñandú")",
                                R"("B12345678")",
                                R"("a\"b")",
                                R"("\u00f1")",
                                "\"a\x01\"",
                                "\"\xff\"",
                                "\"\xed\xa0\x80\"",
                                R"("a)",
                                "abc",
                                "121.5",
                                "-0",
                                "0.1e-2",
                                "1E+3",
                                "-12345678901234567890",
                                "9007199254740993",
                                "01",
                                "1.",
                                ".5",
                                "+1",
                                "1e400",
                                "-",
                                R"("1")",
                                "true",
                                "null",
                                "NaN"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    const json parsed = parse_trusted_json_or_discarded(token);
    const std::optional<std::string_view> text = plain_json_string(token);
    const bool escaped = token.find('\\') != std::string::npos;
    // A string with an escape gets no answer even though it is valid, since its value differs from
    // the bytes between its quotes and a view could not show it.
    EXPECT_EQ(text.has_value(), parsed.is_string() && !escaped);
    if (text) {
      EXPECT_EQ(*text, parsed.get<std::string>());
    }
    const std::optional<double> number = plain_json_number(token);
    EXPECT_EQ(number.has_value(), parsed.is_number() && std::isfinite(parsed.get<double>()));
    if (number) {
      // Equality is exact, so rounding must agree too: 9007199254740993 is 2^53 + 1, which a
      // double cannot hold, and both ways must arrive at the same neighbour.
      EXPECT_EQ(*number, to_float(parsed).value());
    }
  }
}

// Each value with its kind, in its tree's order: two trees the same number in another kind
// (an unsigned and a signed integer, a float) compare equal, but read apart.
std::string typed(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::string out = "{";
      for (const auto& [name, member] : value.items()) out += name + ":" + typed(member) + ",";
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (const json& element : value) out += typed(element) + ",";
      return out + "]";
    }
    default:
      // The type number is needed because type_name() says "number" for all three numeric kinds.
      // An unsigned 1 reads number/6/1 and a float 1.0 reads number/7/1.0.
      return std::string(value.type_name()) + "/" + std::to_string(static_cast<int>(value.type())) +
             "/" + value.dump();
  }
}

// The trusted reader builds the tree the library's own reader builds, member order, repeated
// names and number kinds included, and refuses what it refuses.
TEST_F(JsonTextTest, TheTrustedReaderBuildsTheLibrarysTree) {
  const std::string texts[] = {
      R"({"a": 1, "b": {"c": [1, 2, {"d": null}], "e": {}}, "f": [], "g": "x"})",
      // A repeated name keeps its first place and its last value, at each depth.
      R"({"k": 1, "m": 2, "k": {"n": [1]}, "z": {"q": 1, "q": [2, {"r": 3, "r": 4}]}})",
      R"([{"a": 1}, [[], [{}]], "s", true, false, null])",
      R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 1.5, "z": -0.0,)"
      R"( "e": 1e308, "w": 100, "t": 1E+3})",
      R"({"\u00d1": "\ud83d\ude00", "esc": "a\"b\\c\n", "": ""})",
      R"(  "root"  )",
      "42",
      "null",
      // Refused.
      "",
      R"({"a": 1,})",
      R"({"a": 1} trailing)",
      R"({"a": [1, 2})",
      R"({"a": NaN})",
      R"({"a": 1e999})",
      R"({"a": "\ud800"})",
      R"({"a": 1 /* note */})",
      "{\"a\": \"\xff\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const json ours = parse_trusted_json_or_discarded(text);
    // With exceptions switched off, the library returns a discarded value for bad text. The
    // refused texts are parsed again below with exceptions on, to obtain the message.
    const json theirs = json::parse(text, nullptr, false);
    ASSERT_EQ(ours.is_discarded(), theirs.is_discarded());
    if (theirs.is_discarded()) {
      // The library's own error.
      std::string expected;
      try {
        // The failure is recorded only once its message is complete, so when parse throws while
        // the message is being built, control goes to the catch and nothing is reported.
        ADD_FAILURE() << "the library read " << json::parse(text).dump();
      } catch (const json::exception& error) {
        expected = error.what();
      }
      try {
        ADD_FAILURE() << "read as " << parse_trusted_json(text).dump();
      } catch (const json::exception& error) {
        EXPECT_EQ(error.what(), expected);
      }
      continue;
    }
    EXPECT_EQ(typed(ours), typed(theirs));
    EXPECT_EQ(typed(parse_trusted_json(text)), typed(theirs));
  }
}

// Objects of many members, names repeated among the first few and far past them, read by both
// readers as the library reads them: first place, last value. The spared reader builds whole an
// object whose names repeat, however far apart.
TEST_F(JsonTextTest, ManyMembersBuildAsTheLibraryBuildsThem) {
  // An object of `first`, `count` numbered members, the members `repeats` again, and `last`.
  const auto object = [](const std::string& first, int count, const std::vector<int>& repeats,
                         const std::string& last) {
    // Every numbered member ends in a comma and a space, so first must be empty or end the same
    // way, and last must hold at least one member without a trailing comma. A repeated member
    // carries a list instead of a number: k14 is first 14 and then [14], which tells the last
    // value from the first.
    std::string text = "{" + first;
    for (int i = 0; i < count; ++i) {
      text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    for (const int r : repeats)
      text += "\"k" + std::to_string(r) + "\": [" + std::to_string(r) + "], ";
    return text + last + "}";
  };
  for (const std::string& text : {
           object("", 40, {}, R"("in": {})"),
           object("", 40, {2, 15, 16, 39}, R"("in": )" + object("", 30, {0, 29}, R"("z": null)")),
           object("", 15, {14}, R"("in": )" + object("", 17, {16, 1}, R"("z": [])")),
       }) {
    SCOPED_TRACE(text);
    const std::string theirs = typed(json::parse(text));
    EXPECT_EQ(typed(parse_json(text)), theirs);
    EXPECT_EQ(typed(parse_trusted_json(text)), theirs);
  }
  struct Spared {
    std::string text;
    bool spared;
  };
  // The last value of a repeated name wins, so text spared from the first "in" or the first "r"
  // would be out of date. The second and fourth rows put the repeat after 30 other members to show
  // that it is still noticed.
  const Spared cases[] = {
      {R"({"r": [)" + object(R"("in": {"a": 1}, )", 30, {}, R"("z": 1)") + "]}", true},
      {R"({"r": [)" + object(R"("in": {"a": 1}, )", 30, {}, R"("in": {})") + "]}", false},
      {object(R"("r": [{"in": {"a": 1}}], )", 30, {}, R"("z": 1)"), true},
      {object(R"("r": [], )", 30, {}, R"("r": [{"in": {"a": 1}}])"), false},
  };
  for (const Spared& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> texts;
    json value = parse_json_sparing(c.text, {}, {"r", "in"}, texts);
    ASSERT_EQ(texts.size(), c.spared ? 1u : 0u);
    if (c.spared) value["r"][0]["in"] = parse_json(texts[0]);
    EXPECT_EQ(typed(value), typed(json::parse(c.text)));
  }
}

// One member read from a whole text answers what the whole text's reading holds of it, and
// refuses what that reading refuses.
TEST_F(JsonTextTest, OneMemberReadsAsTheWholeTextHoldsIt) {
  // The rows with an error after the wanted member show that finding it does not end the check:
  // the rest of the text must be valid too.
  const std::string texts[] = {
      R"({"items": [{"issuer": 1}], "issuer": {"nif": "B1", "name": "Ñ"}, "total": 2.5})",
      R"({"issuer": {"nif": "B1"}, "issuer": {"nif": "B2"}})",
      R"({"other": {"issuer": {"nif": "B3"}}})",
      R"([{"issuer": {"nif": "B4"}}])",
      R"("issuer")",
      R"({"issuer": {"nif": "B5"}, "bad": [1,]})",
      R"({"issuer": {"nif": "B6"}} trailing)",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const json whole = parse_trusted_json_or_discarded(text);
    const json member = parse_trusted_json_member_or_discarded(text, "issuer");
    ASSERT_EQ(member.is_discarded(), whole.is_discarded());
    if (whole.is_discarded()) continue;
    if (!whole.is_object()) {
      // A text whose root is not an object has no members to choose from, so its value comes back
      // whole, even an array whose elements hold the name.
      EXPECT_EQ(member, whole);
      continue;
    }
    // The answer is an object with at most that one member, taken from the top level. The repeated
    // issuer gives B2, and the one inside "other" does not count, so that row gives an empty
    // object. The double braces form a name and value pair, which the library turns into an
    // object.
    const json expected =
        whole.contains("issuer") ? json{{"issuer", whole["issuer"]}} : json::object();
    EXPECT_EQ(member, expected);
  }
}

}  // namespace
}  // namespace qv::utils
