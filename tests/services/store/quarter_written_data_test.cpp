// The data a writer hands the reader of the rows it listed: found by the text it stored, on its
// own thread, while it lives, and only where the trusted reader reads that text back as the data.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "services/store/quarter_report_figures.h"
#include "utils/json_text.h"

namespace qv::services::storage_rows {
namespace {

const json* of(const std::string& text) { return WrittenData::of(json(text)); }

TEST(WrittenDataTest, HandedOnlyForItsTextAndWhereTheTextReadsBackAsTheData) {
  struct Case {
    const char* name;
    json data;
    bool handed;
  };
  const Case cases[] = {
      {"plain data",
       {{"a", 1}, {"b", -0.0}, {"c", "Peñalara €"}, {"d", json::array({nullptr})}},
       true},
      {"a NaN", {{"a", std::nan("")}}, false},
      {"an infinity, nested",
       {{"a", json::array({{{"b", std::numeric_limits<double>::infinity()}}})}},
       false},
      {"an unsigned integer", {{"a", json(std::uint64_t{5})}}, false},
      {"ill-formed UTF-8 in a value", {{"a", std::string("\xC3")}}, false},
      {"ill-formed UTF-8 in a key", {{std::string("\xFF"), 1}}, false},
      {"no object", json::array({1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("{\"case\": \"") + c.name + "\"}";
    {
      const WrittenData written(text, c.data);
      EXPECT_EQ(of(text) == &c.data, c.handed);
      EXPECT_EQ(of(text + " "), nullptr);
      EXPECT_EQ(WrittenData::of(json(nullptr)), nullptr);
    }
    EXPECT_EQ(of(text), nullptr);
    if (c.handed) {
      // What the reader would have built of the data's own text.
      EXPECT_EQ(utils::parse_trusted_json_or_discarded(utils::dump_json(c.data)).dump(),
                c.data.dump());
    }
  }
}

TEST(WrittenDataTest, EachWriterFindsItsOwnAndNoOtherThreadFindsAny) {
  const std::string outer_text = "outer";
  const std::string inner_text = "inner";
  const json outer_data = {{"w", 1}};
  const json inner_data = {{"w", 2}};
  const WrittenData outer(outer_text, outer_data);
  {
    const WrittenData inner(inner_text, inner_data);
    EXPECT_EQ(of("outer"), &outer_data);
    EXPECT_EQ(of("inner"), &inner_data);
  }
  EXPECT_EQ(of("inner"), nullptr);
  EXPECT_EQ(of("outer"), &outer_data);
  const json* elsewhere = &outer_data;
  std::thread([&] { elsewhere = of("outer"); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

}  // namespace
}  // namespace qv::services::storage_rows
