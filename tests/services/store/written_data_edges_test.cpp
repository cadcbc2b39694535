// Data at the edges of its JSON text, handed by a writer: what is handed reads back from its
// written text exactly (every float to its bit, integers as integers and floats as floats);
// text the reader would mend is not handed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "services/store/quarter_report_figures.h"
#include "utils/json_text.h"

namespace qv::services::storage_rows {
namespace {

// Whether `read` is `data` to the bit: the same kinds, every float with the same bits.
bool same_bits(const json& read, const json& data) {
  if (read.is_number_float() != data.is_number_float()) return false;
  if (data.is_number_float()) {
    const double a = read.get<double>();
    const double b = data.get<double>();
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  if (data.is_number_integer()) {
    return read.is_number_integer() && read.get<int64_t>() == data.get<int64_t>();
  }
  if (data.is_array() || data.is_object()) {
    if (read.type() != data.type() || read.size() != data.size()) return false;
    auto r = read.begin();
    for (auto d = data.begin(); d != data.end(); ++d, ++r) {
      if (data.is_object() && r.key() != d.key()) return false;
      if (!same_bits(*r, *d)) return false;
    }
    return true;
  }
  return read == data;
}

TEST(WrittenDataEdgesTest, WhatIsHandedReadsBackToTheBit) {
  using limits = std::numeric_limits<double>;
  struct Case {
    const char* name;
    json value;
    bool handed;
  };
  json deep = 1;
  for (int i = 0; i < 60; ++i) deep = json::array({deep});
  const Case cases[] = {
      {"a sum that prints long", 0.1 + 0.2, true},
      {"the smallest denormal", limits::denorm_min(), true},
      {"the largest double", limits::max(), true},
      {"1e308 and -1e-308", json::array({1e308, -1e-308}), true},
      {"a whole float past 2^53", 9007199254740993.0, true},
      {"a whole float", 100.0, true},
      {"negative zero", -0.0, true},
      {"the integer limits",
       json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       true},
      {"text with NUL", std::string("a\0b", 3), true},
      {"text beyond the basic plane", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"a non-character and DEL", "\xEF\xBF\xBF\x7F", true},
      {"deep nesting", deep, true},
      {"an encoded surrogate", "\xED\xA0\x80", false},
      {"an overlong NUL", "\xC0\x80", false},
      {"past the last code point", "\xF4\x90\x80\x80", false},
      {"a cut sequence", "\xE2\x82", false},
      {"a huge unsigned integer", json(std::numeric_limits<std::uint64_t>::max()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json data = {{"v", c.value}, {c.name, 1}};
    const std::string text = utils::dump_json(data);
    const WrittenData written(text, data);
    const json* handed = WrittenData::of(json(text));
    EXPECT_EQ(handed != nullptr, c.handed);
    if (handed != nullptr) {
      EXPECT_TRUE(same_bits(utils::parse_trusted_json_or_discarded(text), *handed)) << text;
    }
  }
}

}  // namespace
}  // namespace qv::services::storage_rows
