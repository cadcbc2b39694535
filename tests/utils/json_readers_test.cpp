// JSON text is read only through utils/json_text: parse_json for what comes from outside, the
// trusted reader for what the program wrote itself. A direct call of the library's parser
// anywhere else in src/ is how unbounded input gets in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_paths.h"
#include "utils/regex.h"

namespace {

namespace fs = std::filesystem;

// The library's own readers, called on any JSON type (json, ordered_json, nlohmann::json), and
// the literal that parses its string.
const qv::utils::Regex& direct_reader() {
  static const qv::utils::Regex regex(
      R"(json(?:_t)?::(?:parse|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|)"
      R"(from_bjdata)\s*\(|"_json\b)");
  return regex;
}

// "file:line" of each direct call in `text`.
std::vector<std::string> direct_calls(const std::string& name, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (direct_reader().search(line)) found.push_back(name + ":" + std::to_string(number));
  }
  return found;
}

TEST(JsonReadersTest, TheScanTellsDirectCallsFromTheNamedReaders) {
  struct Case {
    const char* line;
    bool direct;
  };
  const Case cases[] = {
      {"json body = json::parse(response.body, nullptr, false);", true},
      {"auto v = nlohmann::ordered_json::parse(text);", true},
      {"auto v = nlohmann::json::parse (text);", true},
      {"auto v = json::from_cbor(bytes);", true},
      {R"(const json v = "{\"a\": 1}"_json;)", true},
      {"json v = utils::parse_json(text);", false},
      {"json v = utils::parse_trusted_json(row);", false},
      {"} catch (const json::parse_error& e) {", false},
      {"if (event == json::parse_event_t::value) {", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(direct_calls("f.cpp", c.line).size(), c.direct ? 1U : 0U) << c.line;
  }
}

TEST(JsonReadersTest, NoSourceFileCallsTheLibraryParserDirectly) {
  const fs::path src = fs::path(qv::testing::source_dir()) / "src";
  const fs::path home = src / "utils" / "json_text.cpp";
  std::vector<std::string> offending;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || path == home) continue;
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (std::string& at : direct_calls(fs::relative(path, src).string(), text.str())) {
      offending.push_back(std::move(at));
    }
  }
  std::string list;
  for (const std::string& at : offending) list += "\n  src/" + at;
  EXPECT_TRUE(offending.empty())
      << "read JSON through utils::parse_json (text from outside) or utils::parse_trusted_json "
         "(what the program wrote itself):"
      << list;
}

}  // namespace
