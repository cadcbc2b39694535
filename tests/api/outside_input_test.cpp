// Input from outside the program: the page's messages, an agent's requests and the stored
// settings file are refused past their nesting limit before anything is built or stored, the
// page's coachmark ids are stored only in their own shape, and no error answer echoes a long
// input whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "api/page_proxy.h"
#include "config/secure_config.h"
#include "utils/json_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The text "dashboard" inside `depth` lists.
std::string nested(int depth) {
  return std::string(depth, '[') + "\"dashboard\"" + std::string(depth, ']');
}

class OutsideInput : public Bridge {
 protected:
  fs::path settings_file() const { return data_dir() / "secure_config.json"; }
  std::string settings_bytes() const {
    return fs::exists(settings_file()) ? qv::testing::read_file(settings_file()) : "";
  }
};

// What an entry point made of the value: taken in, or refused with its error.
struct Outcome {
  bool taken;
  std::string error;
};

TEST_F(OutsideInput, EveryEntryRefusesDeepNestingBeforeTheBody) {
  ASSERT_TRUE(api->secure_config().set("theme", "dark"));
  const struct {
    const char* entry;
    std::function<Outcome(const std::string& value)> send;
  } entries[] = {
      {"page message",
       [&](const std::string& value) {
         const json answer = json::parse(answer_page_message(
             *api, R"({"method": "mark_coachmarks_seen", "args": [)" + value + "]}"));
         return Outcome{answer.value("ok", false), answer.value("error", "")};
       }},
      // The agent server reads its requests through the same parse.
      {"agent request",
       [](const std::string& value) {
         try {
           utils::parse_json(R"({"method": "tools/call", "params": {"arguments": {"view_id": )" +
                             value + "}}}");
           return Outcome{true, ""};
         } catch (const utils::JsonLimitError& e) {
           return Outcome{false, e.what()};
         }
       }},
      {"stored settings",
       [&](const std::string& value) {
         qv::testing::write_file(data_dir() / "stored.json",
                                 R"({"coachmarks_seen": )" + value + "}");
         config::SecureConfig stored("stored.json");
         return Outcome{!stored.get("coachmarks_seen").is_null(), stored.get_last_error()};
       }},
  };
  for (const auto& entry : entries) {
    for (int depth : {65, 100'000}) {
      SCOPED_TRACE(std::string(entry.entry) + " at depth " + std::to_string(depth));
      const std::string before = settings_bytes();
      const json seen = api->secure_config().get("coachmarks_seen");
      const Outcome outcome = entry.send(nested(depth));
      EXPECT_FALSE(outcome.taken);
      EXPECT_NE(outcome.error.find("nests deeper than 64 levels"), std::string::npos)
          << outcome.error;
      EXPECT_EQ(settings_bytes(), before);
      EXPECT_EQ(api->secure_config().get("coachmarks_seen"), seen);
      fs::remove(data_dir() / "stored.json");
    }
    SCOPED_TRACE(entry.entry);
    EXPECT_TRUE(entry.send(nested(0)).taken);
  }
  EXPECT_EQ(api->secure_config().get("coachmarks_seen"), json::array({"dashboard"}));
}

TEST_F(OutsideInput, CoachmarkIdsAreShortTexts) {
  ASSERT_TRUE(api->secure_config().set(
      "coachmarks_seen", {"dashboard", {{"x", 1}}, "", std::string(65, 'v'), "dashboard"}));
  EXPECT_EQ(call("mark_coachmarks_seen", {"invoicing"}), json({{"ok", true}}));
  // Only the ids of a list stored before the check survive.
  EXPECT_EQ(api->secure_config().get("coachmarks_seen"), json({"dashboard", "invoicing"}));

  const std::string before = settings_bytes();
  const json refused[] = {json::parse(nested(3)),
                          json::object({{"view", "dashboard"}}),
                          7,
                          "",
                          std::string(65, 'v'),
                          nullptr};
  for (const json& view_id : refused) {
    const json answer = call("mark_coachmarks_seen", {view_id, true});
    EXPECT_EQ(answer["ok"], false) << view_id;
    EXPECT_NE(answer.value("error", "").find("view_id"), std::string::npos) << answer;
  }
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_EQ(call("mark_coachmarks_seen", {std::string(64, 'v')})["ok"], true);

  // The list stays a handful of ids however many the page invents.
  for (int i = 0; i < 61; ++i) call("mark_coachmarks_seen", {"view-" + std::to_string(i)});
  EXPECT_EQ(api->secure_config().get("coachmarks_seen").size(), 64u);
  EXPECT_EQ(call("mark_coachmarks_seen", {"one-more"})["ok"], false);
  EXPECT_EQ(call("mark_coachmarks_seen", {"dashboard"})["ok"], true);
}

TEST_F(OutsideInput, ErrorAnswersQuoteAShortPrefixOfTheInput) {
  const std::string long_text = "\u00f1" + std::string(1'000'000, 'x');
  const std::string quoted = "\u00f1" + std::string(39, 'x') + "\u2026";
  const struct {
    std::string method;
    json args;
    std::string error;
  } cases[] = {
      {"set_theme", {long_text}, "Unknown theme: " + quoted},
      {"set_language", {long_text}, "Unknown language: " + quoted},
      {"set_default_language", {long_text}, "Unknown language: " + quoted},
      {"set_invoice_template", {long_text}, "Unknown template: " + quoted},
      {long_text, json::array(), "unknown method: " + quoted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.args).value("error", ""), c.error) << c.error;
  }
  EXPECT_EQ(call("set_theme", {"pink"})["error"], "Unknown theme: pink");
}

}  // namespace
}  // namespace qv::api
