/*
 * Holds the argument check to the verdicts of Python's jsonschema and pins the helpers that tools
 * use for schemas and rows. The first test pairs schemas with values, hands them to Python in a
 * file and compares the answers one by one, so it fails where /usr/bin/python3 lacks that package.
 * The others fix which keywords are refused, the exact JSON the builders produce, and how rows are
 * filtered, dated and summed.
 */
#include "mcp_server/schema_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_server/tools/schema.h"
#include "support/test_env.h"

namespace qv::mcp {
namespace {

namespace t = tools;

class SchemaCheckTest : public qv::testing::IsolatedTest {};

// Every verdict of the argument check is the verdict of Python's jsonschema.
TEST_F(SchemaCheckTest, VerdictsEqualThoseOfPythonJsonschema) {
  // The list at the end names the required members: "items" must be present, the rest may be
  // missing.
  const json invoice = t::obj({{"customer_id", t::integer("Id.", 1)},
                               {"mode", t::string("Mode.", {"draft", "final"})},
                               {"paid", t::boolean("Paid.")},
                               {"rate", t::number("Rate.")},
                               {"items", t::items()}},
                              {"items"});
  const json line = {{"description", "x"}, {"unit_price", 1}};
  // No verdict is written down here, as Python supplies them. The values sit on the edges: 0 is
  // below the minimum of 1, 1.0 counts as an integer in Draft 7 while 1.5 does not, and true is
  // not a number although Python's bool is an int.
  const std::vector<json> values = {
      {{"items", {line}}},
      {{"items", json::array()}},
      {{"items", {{{"description", "x"}}}}},
      {{"items", {line}}, {"customer_id", 0}},
      {{"items", {line}}, {"customer_id", 1.0}},
      {{"items", {line}}, {"customer_id", 1.5}},
      {{"items", {line}}, {"customer_id", true}},
      {{"items", {line}}, {"rate", true}},
      {{"items", {line}}, {"rate", "1"}},
      {{"items", {line}}, {"paid", 1}},
      {{"items", {line}}, {"mode", "final"}},
      {{"items", {line}}, {"mode", "FINAL"}},
      {{"items", {line}}, {"extra", 1}},
      {{"items", {{{"description", "x"}, {"unit_price", 1}, {"colour", "red"}}}}},
      {{"items", {{{"description", 3}, {"unit_price", 1}}}}},
      {{"items", {line}}, {"customer_id", nullptr}},
      json::object(),
      json::array(),
  };
  json cases = json::array();
  // Each case is a pair of schema and value, the shape the Python loop unpacks.
  for (const json& value : values) cases.push_back({invoice, value});
  const json paging = t::obj(t::page());
  // The limit is tried on both sides of its maximum of 100, while the offset has no upper bound to
  // break.
  for (const json& value : {json({{"limit", 0}}), json({{"limit", 101}}), json({{"limit", -1}}),
                            json({{"offset", 1000000}}), json({{"limit", 100.0}})}) {
    cases.push_back({paging, value});
  }
  const auto file = root() / "cases.json";
  qv::testing::write_file(file, cases.dump());
  qv::testing::CommandResult python = qv::testing::run_command(
      "/usr/bin/python3 -c 'import json, sys, jsonschema\n"
      "for schema, value in json.load(open(sys.argv[1])):\n"
      "    print(int(jsonschema.Draft7Validator(schema).is_valid(value)))' " +
      file.string());
  ASSERT_EQ(python.status, 0) << python.output;
  std::vector<std::string> expected;
  std::string verdict;
  // Python prints 1 or 0 on a line of its own for each case, in the order of the cases. Every line
  // ends in a newline, so nothing is left over in `verdict`.
  for (char c : python.output) {
    if (c == '\n') {
      expected.push_back(verdict);
      verdict.clear();
    } else {
      verdict += c;
    }
  }
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An empty result means that no violation was found, hence the negation.
    bool ours = !schema_violation(cases[i][0], cases[i][1]);
    EXPECT_EQ(ours, expected[i] == "1") << cases[i][1].dump();
  }
}

TEST_F(SchemaCheckTest, KeywordsOutsideTheBuildersAreRefused) {
  EXPECT_NO_THROW(check_schema_keywords(t::obj({{"items", t::items()}, {"q", t::string("Q.")}})));
  // An unknown keyword throws instead of being ignored, even deep inside a property, and so does a
  // schema that is no object.
  for (const json& schema :
       {json({{"type", "object"}, {"pattern", "x"}}), json({{"type", "tuple"}}),
        json({{"type", "object"}, {"properties", {{"a", {{"$ref", "#"}}}}}}),
        json({{"additionalProperties", {{"type", "string"}}}}), json("object")}) {
    EXPECT_THROW(check_schema_keywords(schema), std::invalid_argument) << schema.dump();
  }
}

TEST(SchemaBuildersTest, BuildersLeaveOutWhatIsEmptyButKeepZeroBounds) {
  EXPECT_EQ(t::obj().dump(), R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(t::string("S.", {}).dump(), R"({"type":"string","description":"S."})");
  // A minimum of 0 is a real bound and must not be dropped as if it were missing.
  EXPECT_EQ(t::integer("I.", 0).dump(), R"({"type":"integer","description":"I.","minimum":0})");
  EXPECT_EQ(t::page()["limit"]["maximum"], 100);
  EXPECT_FALSE(t::page()["offset"].contains("maximum"));
}

TEST(SchemaRowHelpersTest, FilterRangeSumAndRows) {
  json rows = json::array({{{"name", "Peña SL"}, {"n", 10}, {"total", 100}, {"annulled", true}},
                           {{"name", "Acme"}, {"n", 0}, {"total", 50}},
                           {{"name", "x"}, {"total", "0.1"}},
                           {{"name", "y"}, {"total", 0.2}}});
  // A blank search text filters nothing out.
  EXPECT_EQ(t::text_filter(rows, "  ", {"name"}).size(), 4u);
  // Case is ignored beyond ASCII too: "Ñ" finds "ñ".
  EXPECT_EQ(t::text_filter(rows, "PEÑA", {"name"}).size(), 1u);
  EXPECT_EQ(t::text_filter(rows, "0", {"n"}).size(), 1u);
  // The upper day is included whatever the time, so ten in the morning still falls within it.
  EXPECT_TRUE(t::in_range("2024-03-15T10:00:00", nullptr, "2024-03-15"));
  EXPECT_FALSE(t::in_range("2024-03-14", "2024-03-15", nullptr));
  // A row without a date fails a lower bound but passes when there is only an upper one.
  EXPECT_FALSE(t::in_range(nullptr, "2024-03-15", nullptr));
  EXPECT_TRUE(t::in_range(nullptr, nullptr, "2024-03-15"));
  // The annulled 100 is left out and the text "0.1" is counted: 50 + 0.1 + 0.2 gives 50.3.
  EXPECT_EQ(t::amount_sum(rows), 50.3);
  // The double nearest to 2.675 lies just below it, so it rounds down. 0.125 is exact, and its tie
  // goes to the even digit, giving 0.12.
  EXPECT_EQ(t::amount_sum(json::array({{{"total", 2.675}}})), 2.67);
  EXPECT_EQ(t::amount_sum(json::array({{{"total", 0.125}}})), 0.12);
  EXPECT_THROW(t::amount_sum(json::array({{{"total", "abc"}}})), std::invalid_argument);
  // A failed or null answer yields an empty list, so a caller can loop over it without checking
  // first.
  EXPECT_EQ(t::ok_rows({{"ok", false}, {"error", "x"}}), json::array());
  EXPECT_EQ(t::ok_rows(nullptr), json::array());
}

}  // namespace
}  // namespace qv::mcp
