/*
 * Checks McpSettings against a SecureConfig built anew for each test. Tests either plant a raw
 * "mcp" block with store() and read it through the settings, or change it through the settings and
 * read the stored block back, so both objects have to work on the same data. Refusals are compared
 * by the reason that McpSettingsError carries.
 */
#include "mcp_server/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::mcp {
namespace {

class McpSettingsTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    config = std::make_unique<config::SecureConfig>();
    settings = std::make_unique<McpSettings>(*config);
  }
  // Goes round update(), so a test can plant values that update() would refuse, such as port 1023
  // or a block that is no object.
  void store(const json& block) { config->set("mcp", block); }
  // Returns "" when nothing is thrown, so a refusal that fails to happen shows up as a mismatch
  // with the expected reason. Exceptions of other types pass through and fail the test.
  std::string reason_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const McpSettingsError& e) {
      return e.reason();
    }
    return "";
  }

  // Declared before settings, which is built from it, so it is also destroyed after it.
  std::unique_ptr<config::SecureConfig> config;
  std::unique_ptr<McpSettings> settings;
};

TEST_F(McpSettingsTest, MissingOrMalformedBlockReadsTheDefaults) {
  for (const json& block : {json(nullptr), json("text"), json::array(), json::object()}) {
    store(block);
    EXPECT_FALSE(settings->enabled());
    EXPECT_EQ(settings->port(), DEFAULT_PORT);
    EXPECT_EQ(settings->approval_mode(), "confirm");
    EXPECT_FALSE(settings->auto_approve());
    EXPECT_EQ(settings->list_tokens(), json::array());
    EXPECT_EQ(settings->client_token_id("claude_divuvaz"), "");
  }
  // An update over a block that is no object starts a new one, holding just the member that was
  // passed; the two nullopt arguments leave no trace.
  config->set("mcp", "text");
  settings->update(true, std::nullopt, std::nullopt);
  EXPECT_EQ(config->get("mcp"), json({{"enabled", true}}));
}

TEST_F(McpSettingsTest, StoredPortsReadAsTheirIntegerOrTheDefault) {
  struct Case {
    json stored;
    int read;
  };
  // 1024 and 65535 are the ends of the accepted range, with 1023 and 65536 just outside. Text is
  // trimmed before it is read and 9100.7 loses its fraction.
  for (const Case& c : std::vector<Case>{{" 9000 ", 9000},
                                         {1024, 1024},
                                         {65535, 65535},
                                         {9100.7, 9100},
                                         {1023, DEFAULT_PORT},
                                         {65536, DEFAULT_PORT},
                                         {0, DEFAULT_PORT},
                                         {true, DEFAULT_PORT},
                                         {"port", DEFAULT_PORT},
                                         {json(nullptr), DEFAULT_PORT}}) {
    store({{"port", c.stored}});
    EXPECT_EQ(settings->port(), c.read) << c.stored.dump();
  }
  // The mode is compared with its case: "Auto" is not "auto" and falls back to "confirm".
  store({{"approval_mode", "Auto"}});
  EXPECT_EQ(settings->approval_mode(), "confirm");
  store({{"approval_mode", "auto"}, {"enabled", "yes"}});
  EXPECT_TRUE(settings->auto_approve());
  EXPECT_TRUE(settings->enabled());
}

TEST_F(McpSettingsTest, UpdateRefusesBadValuesAndWritesNothingOfTheCall) {
  store({{"approval_mode", "confirm"}, {"port", 8800}, {"other", 1}});
  struct Case {
    std::optional<json> enabled, port, mode;
    const char* reason;
  };
  // The fourth case pairs a valid enabled and mode with port 70000: the whole call has to be
  // refused, with neither valid value stored. Port 0 is a bad value, not a missing one.
  for (const Case& c :
       std::vector<Case>{{std::nullopt, 1023, std::nullopt, "invalid_port"},
                         {std::nullopt, 0, std::nullopt, "invalid_port"},
                         {std::nullopt, "x", std::nullopt, "invalid_port"},
                         {true, 70000, "auto", "invalid_port"},
                         {std::nullopt, std::nullopt, "AUTO", "invalid_approval_mode"}}) {
    EXPECT_EQ(reason_of([&] { settings->update(c.enabled, c.port, c.mode); }), c.reason);
    EXPECT_EQ(config->get("mcp"),
              json({{"approval_mode", "confirm"}, {"port", 8800}, {"other", 1}}));
  }
  // The number 0 turns into false and " 9001 " into 9001 before they are stored. The unrelated
  // member "other" survives the write but is not part of the answer.
  json after = settings->update(0, " 9001 ", "auto");
  EXPECT_EQ(after, json({{"enabled", false}, {"port", 9001}, {"approval_mode", "auto"}}));
  EXPECT_EQ(config->get("mcp")["other"], 1);
  EXPECT_EQ(settings->update(std::nullopt, std::nullopt, std::nullopt), after);
}

TEST_F(McpSettingsTest, CreatedTokensStoreOnlyTheirDigest) {
  json made = settings->create_token("  Claude  ", "  MANAGER ");
  const std::string token = made["token"];
  // "qvk_" takes 4 of the 47 characters, which leaves 43 for the random part.
  EXPECT_EQ(token.size(), 47u);
  EXPECT_TRUE(token.starts_with("qvk_"));
  EXPECT_EQ(token.find_first_not_of(
                "qvk_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The prefix that is shown is "qvk_" and the next six characters.
  EXPECT_EQ(made["prefix"], token.substr(0, 10));
  EXPECT_EQ(made["label"], "Claude");
  EXPECT_EQ(made["role"], "manager");
  EXPECT_FALSE(made.contains("hash"));
  EXPECT_EQ(std::string(made["id"]).size(), 12u);
  // Reads the file on disk, not the config object, because the rule is about what is persisted:
  // the digest and never the token.
  const std::string file = qv::testing::read_file(data_dir() / "secure_config.json");
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find(token_digest(token)), std::string::npos);

  json found = *settings->authenticate(token);
  EXPECT_EQ(found["id"], made["id"]);
  EXPECT_FALSE(found.contains("hash"));
  // The bad tokens differ from the good one as little as possible: first letter in upper case,
  // prefix cut off, one character added.
  std::string upper = token;
  upper[0] = 'Q';
  for (const std::string& bad : {std::string(), upper, token.substr(4), token + "x"}) {
    EXPECT_FALSE(settings->authenticate(bad)) << bad;
  }
  EXPECT_TRUE(settings->revoke_token(made["id"]));
  EXPECT_FALSE(settings->authenticate(token));
  EXPECT_FALSE(settings->revoke_token(made["id"]));
}

TEST_F(McpSettingsTest, LabelsAndRolesAreNormalised) {
  EXPECT_EQ(settings->create_token("   ")["label"], "Agent");
  EXPECT_EQ(settings->create_token(std::string(60, 'a'))["label"], std::string(48, 'a'));
  // The label is cut at 48 characters, before the two-byte "ñ" at the end is reached.
  EXPECT_EQ(settings->create_token(std::string(50, 'n') + "ñ")["label"], std::string(48, 'n'));
  EXPECT_EQ(settings->create_token("x", "")["role"], "manager");
  // An empty role falls back to manager, but one of blanks alone is refused like an unknown name.
  for (const char* role : {"   ", "owner", "Admin2"}) {
    EXPECT_EQ(reason_of([&] { settings->create_token("x", role); }), "invalid_role") << role;
  }
}

TEST_F(McpSettingsTest, TheTwentyFirstTokenIsRefusedAndEntriesThatAreNoRecordsDisappear) {
  // Text, a record without a hash and a record with an empty hash: none counts towards the limit
  // of 20, and the first write drops them.
  store({{"tokens", {"junk", {{"id", "x"}}, {{"id", "y"}, {"hash", ""}}}}});
  for (int i = 0; i < 20; ++i) settings->create_token("t" + std::to_string(i));
  EXPECT_EQ(settings->list_tokens().size(), 20u);
  EXPECT_EQ(config->get("mcp")["tokens"].size(), 20u);
  EXPECT_EQ(reason_of([&] { settings->create_token("one more"); }), "too_many_tokens");
  EXPECT_TRUE(settings->revoke_token(settings->list_tokens()[3]["id"]));
  EXPECT_NO_THROW(settings->create_token("one more"));
}

TEST_F(McpSettingsTest, TouchWritesAtMostOncePerClockMinuteAndClientsAreRemembered) {
  json made = settings->create_token("a");
  settings->touch(made["id"]);
  std::string first = settings->list_tokens()[0]["last_used_at"];
  EXPECT_EQ(first.size(), 19u);
  // Plants second 59 within the same minute. The first 16 characters of the time run up to the
  // minute, so a touch() that wrote again would replace the planted value.
  json block = config->get("mcp");
  block["tokens"][0]["last_used_at"] = first.substr(0, 16) + ":59";
  store(block);
  settings->touch(made["id"]);
  EXPECT_EQ(settings->list_tokens()[0]["last_used_at"], first.substr(0, 16) + ":59");
  settings->touch("nobody");

  settings->set_client_token_id("claude_divuvaz", made["id"]);
  EXPECT_EQ(settings->client_token_id("claude_divuvaz"), made["id"]);
  settings->revoke_token(made["id"]);
  // Revoking a token leaves the client's entry in place; only setting an empty id removes it.
  EXPECT_EQ(settings->client_token_id("claude_divuvaz"), made["id"]);
  settings->set_client_token_id("claude_divuvaz", "");
  EXPECT_EQ(settings->client_token_id("claude_divuvaz"), "");
  EXPECT_EQ(config->get("mcp")["clients"], json::object());
}

}  // namespace
}  // namespace qv::mcp
