// The agent tools' own refusals: each carries its code, its words in the user's language and the
// records it names, next to the reason and hint clients already read; a census holds every
// refusal the agent server answers to the one refusal builder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/refusal_words.h"
#include "config/settings.h"
#include "mcp_server/server.h"
#include "mcp_server/tools/tool_fixture.h"
#include "support/source_census.h"
#include "support/source_paths.h"
#include "utils/regex.h"

namespace qv::mcp::tools {
namespace {

using testing::ToolTest;

using ToolRefusals = ToolTest;

// A refusal of each kind the agent server answers by itself, asked in every language; its
// control is the same call where nothing refuses it, which carries no refusal's words.
TEST_F(ToolRefusals, EachRefusalCarriesItsCodeItsRecordsAndTheUsersLanguage) {
  struct Case {
    const char* what;
    const char* tool;
    json refused_args;
    json refused_token;
    json control_args;  // null: no control call of its own
    json control_token;
    const char* code;
    json records;
    const char* es;  // what its Spanish and English words say
    const char* en;
  };
  ASSERT_EQ(run("save_product", {{"code", "N1"}, {"name", "Nuevo"}})["ok"], true);
  ASSERT_EQ(run("save_customer", {{"name", "Zeta Foods SL"}, {"nif", "B12345674"}})["ok"], true);
  const Case cases[] = {
      {"a product that is not there", "get_product", {{"code", "ZZ9"}}, token(),
       {{"code", "N1"}}, token(), "not_found", json::array({"ZZ9"}), "No hay tal registro",
       "There is no such record"},
      {"a customer that is not there", "get_customer", {{"nif", "B87654323"}, {"name", "Nadie"}},
       token(), {{"nif", "b12345674"}}, token(), "not_found", json::array({"B87654323"}),
       "No hay tal registro", "There is no such record"},
      {"a customer by a name that is not there", "get_customer", {{"name", "Nadie"}}, token(),
       {{"name", "Zeta Foods SL"}}, token(), "not_found", json::array(),
       "No hay tal registro", "There is no such record"},
      {"an invoice that is not there", "get_invoice", {{"invoice_id", 4242}}, token(), nullptr,
       token(), "not_found", json::array({4242}), "No hay tal registro",
       "There is no such record"},
      {"a role without the permission", "save_product", {{"code", "V1"}, {"name", "Vista"}},
       token("viewer"), {{"code", "V1"}, {"name", "Vista"}}, token(), "forbidden", json::array(),
       "El rol viewer no tiene el permiso", "The role viewer lacks the permission"},
      {"a tool that is not there", "no_such_tool", json::object(), token(), nullptr, token(),
       "unknown_tool", json::array(), "No existe la herramienta no_such_tool",
       "There is no tool no_such_tool"},
      {"a confirmation that is not there", "get_confirmation_status",
       {{"confirmation_id", "c-nope"}}, token(), nullptr, token(), "not_found", json::array(),
       "No hay tal registro", "There is no such record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, json> answers =
        in_every_language([&] { return run(c.tool, c.refused_args, c.refused_token); });
    for (const auto& [lang, answer] : answers) {
      SCOPED_TRACE(lang);
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["code"], c.code) << answer;
      EXPECT_EQ(answer["reason"], c.code) << answer;  // what clients already read, kept
      EXPECT_EQ(answer.contains("hint"), c.code != std::string("unknown_tool")) << answer;
      EXPECT_EQ(answer["records"], c.records) << answer;
      EXPECT_EQ(answer["wait"], false) << answer;
      ASSERT_TRUE(answer["text"].is_string()) << answer;
      EXPECT_FALSE(answer["text"].get<std::string>().empty()) << answer;
      if (lang != "es") {
        EXPECT_NE(answer["text"], answers.at("es")["text"]);
      }
      if (lang != "es" && lang != "en") {
        EXPECT_NE(answer["text"], answers.at("en")["text"]);
      }
    }
    EXPECT_NE(answers.at("es")["text"].get<std::string>().find(c.es), std::string::npos)
        << answers.at("es");
    EXPECT_NE(answers.at("en")["text"].get<std::string>().find(c.en), std::string::npos)
        << answers.at("en");
    if (c.control_args.is_null()) continue;
    const json control = run(c.tool, c.control_args, c.control_token);
    EXPECT_EQ(control["ok"], true) << control;
    EXPECT_FALSE(control.contains("code")) << control;
    EXPECT_FALSE(control.contains("text")) << control;
  }
}

// The call of a caller without a token, answered before any tool runs, is worded too; the same
// call with a token reaches the tool.
TEST_F(ToolRefusals, ACallWithoutATokenIsRefusedInTheUsersLanguage) {
  ASSERT_EQ(call("set_language", {"de"})["ok"], true);
  McpProtocol protocol(*tools, api.get());
  const json refused = protocol.call_tool("get_aeat_queue_status", json::object(), json::object());
  EXPECT_EQ(refused["isError"], true) << refused;
  const json& answer = refused["structuredContent"];
  EXPECT_EQ(answer["reason"], "unauthorized") << answer;
  EXPECT_EQ(answer["code"], "unauthorized") << answer;
  EXPECT_NE(answer.value("text", "").find("kein gültiges Agenten-Token"), std::string::npos)
      << answer;
  const json control = protocol.call_tool("get_aeat_queue_status", json::object(), token());
  EXPECT_EQ(control["isError"], false) << control;
  EXPECT_FALSE(control["structuredContent"].contains("code")) << control;
}

std::string read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(qv::testing::source_dir()) / "src" / relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every answer of a tool leaves the agent server through the dispatcher, which words it, or is
// worded where it is made; and every reason the agent server writes has its words in every
// language, so no refusal reaches an agent with an empty text.
TEST(RefusalCensus, EveryRefusalOfTheAgentsToolsIsWorded) {
  const std::map<std::string, int> answered =
      qv::testing::source_census(utils::Regex(R"(\btool_result\(compact\()"));
  const std::map<std::string, int> worded = qv::testing::source_census(
      utils::Regex(R"(\btool_result\(compact\((?:dispatch|with_words)\()"));
  EXPECT_EQ(qv::testing::census_differences(answered, worded), "")
      << "A tool's answer leaves the agent server without its words: pass it through "
         "dispatch() or with_words().";
  EXPECT_EQ(qv::testing::census_differences(
                {{"mcp_server/registry_dispatch.cpp", 3}, {"mcp_server/server_protocol.cpp", 1}},
                qv::testing::source_census(utils::Regex(R"(\bwith_words\((?!json ))"))),
            "");

  // The reasons the agent server writes as literals.
  const utils::Regex written(R"re((?:\berror|\bfailure)\(\s*"([a-z_]+)")re");
  std::set<std::string> codes;
  for (const auto& [file, count] : qv::testing::source_census(written)) {
    if (file.rfind("mcp_server/", 0) != 0) continue;
    const std::string text = read_source(file);
    for (const utils::RegexMatch& match : written.find_all(text)) {
      codes.insert(std::string(*match.groups[1]));
    }
  }
  // Not tool refusals: the start of the server.
  codes.erase("mcp_server_start_timeout");
  EXPECT_TRUE(codes.contains("not_found") && codes.contains("iban_required")) << codes.size();
  for (const std::string& code : codes) {
    for (const std::string_view lang : config::TRANSLATION_LANGUAGES) {
      EXPECT_NE(config::refusal_text(code, std::string(lang), json::object()), "")
          << code << " " << lang;
    }
  }
}

}  // namespace
}  // namespace qv::mcp::tools
