// The mail server card over the bridge: reading and saving the SMTP settings without ever
// answering the password, and the connection test against the aiosmtpd stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "api/secret_scan.h"
#include "config/secure_config.h"
#include "services/mail/smtp_stand_in.h"

namespace qv::api {
namespace {

using services::smtp_testing::SmtpStandIn;

// The stand-in's account.
constexpr const char* USER = "mailer@example.com";
constexpr const char* PASSWORD = "s3cret-pw";

class MailSettings : public Bridge {
 protected:
  json stored() { return api->secure_config().get("smtp"); }
};

TEST_F(MailSettings, NothingStoredReadsAsTheDefaults) {
  EXPECT_EQ(call("get_smtp_config"), json({{"ok", true},
                                           {"host", ""},
                                           {"port", 587},
                                           {"user", ""},
                                           {"from_email", ""},
                                           {"from_name", ""},
                                           {"use_tls", true},
                                           {"disabled", false},
                                           {"has_password", false}}));
}

TEST_F(MailSettings, ASaveStoresTheFormTrimmedAndAnswersOnlyWhetherAPasswordIsKept) {
  EXPECT_EQ(call("save_smtp_config", {{{"host", " smtp.example.com "},
                                       {"port", "2525"},
                                       {"user", " ana@example.com"},
                                       {"password", " pw-uno "},
                                       {"use_tls", false},
                                       {"from_email", "facturas@example.com "},
                                       {"from_name", " Ana Pérez "},
                                       {"disabled", 1}}}),
            json({{"ok", true}, {"has_password", true}}));
  EXPECT_EQ(stored(), json({{"host", "smtp.example.com"},
                            {"port", 2525},
                            {"user", "ana@example.com"},
                            {"password", "pw-uno"},
                            {"use_tls", false},
                            {"from_email", "facturas@example.com"},
                            {"from_name", "Ana Pérez"},
                            {"disabled", true}}));
  EXPECT_EQ(call("get_smtp_config"), json({{"ok", true},
                                           {"host", "smtp.example.com"},
                                           {"port", 2525},
                                           {"user", "ana@example.com"},
                                           {"from_email", "facturas@example.com"},
                                           {"from_name", "Ana Pérez"},
                                           {"use_tls", false},
                                           {"disabled", true},
                                           {"has_password", true}}));

  // A save replaces the whole map: what the form leaves out takes its default.
  EXPECT_EQ(call("save_smtp_config", {{{"host", "smtp.example.com"}}}),
            json({{"ok", true}, {"has_password", false}}));
  EXPECT_EQ(stored()["use_tls"], true);
  EXPECT_EQ(stored()["disabled"], false);
  EXPECT_EQ(stored()["user"], "");
}

TEST_F(MailSettings, APortThatDoesNotReadAsAWholeNumberIsTheDefault) {
  const std::pair<json, int64_t> cases[] = {
      {"2525", 2525}, {" 465 ", 465}, {25, 25},   {25.9, 25}, {"abc", 587}, {"25.5", 587},
      {nullptr, 587}, {0, 587},       {"0", 587}, {"", 587},  {true, 1},    {json::array(), 587},
  };
  for (const auto& [port, expected] : cases) {
    call("save_smtp_config", {{{"host", "h"}, {"port", port}}});
    EXPECT_EQ(stored()["port"], expected) << port;
  }
  call("save_smtp_config", {json::object()});
  EXPECT_EQ(stored()["port"], 587);
}

// An empty password keeps the stored one only for the stored host, port and user: typed for
// another server or account, the stored password would reach it.
TEST_F(MailSettings, AnEmptyPasswordKeepsTheStoredOneForTheSameAccountOnly) {
  const json account = {{"host", "smtp.example.com"}, {"port", 587}, {"user", "ana@example.com"}};
  json with_password = account;
  with_password["password"] = "pw-uno";
  call("save_smtp_config", {with_password});

  struct Case {
    json change;  // applied to the account, with an empty password
    bool kept;
  };
  const Case cases[] = {
      {{{"password", ""}}, true},
      {{{"password", "   "}, {"from_name", "Otra"}}, true},
      {{{"host", " smtp.example.com "}, {"port", "587"}}, true},
      {{{"host", "smtp.attacker.example"}}, false},
      {{{"port", 2525}}, false},
      {{{"user", "eve@example.com"}}, false},
  };
  for (const auto& c : cases) {
    json form = account;
    form.update(c.change);
    json answer = call("save_smtp_config", {form});
    EXPECT_EQ(answer, json({{"ok", true}, {"has_password", c.kept}})) << c.change;
    EXPECT_EQ(stored()["password"], c.kept ? "pw-uno" : "") << c.change;
    call("save_smtp_config", {with_password});
  }
}

TEST_F(MailSettings, APayloadThatIsNotAnObjectIsAFailure) {
  for (const char* method : {"save_smtp_config", "test_smtp"}) {
    json answer = call(method, {json::array({"host"})});
    EXPECT_EQ(answer["ok"], false) << method;
    EXPECT_FALSE(answer.value("error", "").empty()) << method;
  }
  EXPECT_TRUE(stored().is_null());
  EXPECT_EQ(call("save_smtp_config", {nullptr}), json({{"ok", true}, {"has_password", false}}));
}

TEST_F(MailSettings, ASettingThatCannotBeSavedIsReported) {
  const auto file = api->secure_config().get_config_path();
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(call("save_smtp_config", {{{"host", "smtp.example.com"}}}),
            json({{"ok", false}, {"reason", "save_failed"}}));
}

class MailTest : public MailSettings {
 protected:
  void SetUp() override {
    MailSettings::SetUp();
    api->set_connection_targets({.mail_ca_bundle = services::smtp_testing::pki().ca.string()});
  }
  json form(const SmtpStandIn& server, const char* password = PASSWORD, bool use_tls = true) {
    return {{"host", "127.0.0.1"},
            {"port", server.port()},
            {"user", USER},
            {"password", password},
            {"use_tls", use_tls}};
  }
};

TEST_F(MailTest, TheTestLogsInWithTheFormsValuesAndSendsNothing) {
  qv::api::testing::LogTrail trail(root() / "trail.log");
  json answers = json::array();
  SmtpStandIn starttls("starttls");
  SmtpStandIn implicit("implicit");

  answers.push_back(call("test_smtp", {form(starttls)}));
  EXPECT_EQ(answers.back(), json({{"ok", true}, {"message", "Connection successful"}}));
  answers.push_back(call("test_smtp", {form(implicit, PASSWORD, false)}));
  EXPECT_EQ(answers.back(), json({{"ok", true}, {"message", "Connection successful"}}));

  answers.push_back(call("test_smtp", {form(starttls, "wrong-pw")}));
  EXPECT_EQ(answers.back()["ok"], false);
  EXPECT_EQ(answers.back()["error"].get<std::string>().rfind("Authentication failed: ", 0), 0u)
      << answers.back();
  // TLS from the first byte asked of a server that greets in plain text.
  answers.push_back(call("test_smtp", {form(starttls, PASSWORD, false)}));
  EXPECT_EQ(answers.back()["ok"], false);
  EXPECT_FALSE(answers.back().contains("reason"));

  EXPECT_EQ(starttls.received() + implicit.received(), 0);
  EXPECT_TRUE(stored().is_null());  // a test stores nothing
  qv::api::testing::expect_no_secrets({answers.dump(), trail.text()}, {PASSWORD, "wrong-pw"});
}

TEST_F(MailTest, TheStoredPasswordServesTheTestOfTheStoredAccount) {
  qv::api::testing::LogTrail trail(root() / "trail.log");
  SmtpStandIn server("starttls");
  json saved = form(server);
  saved["disabled"] = true;  // the test never looks at the switch
  ASSERT_EQ(call("save_smtp_config", {saved})["has_password"], true);

  EXPECT_EQ(call("test_smtp", {form(server, "")}),
            json({{"ok", true}, {"message", "Connection successful"}}));
  // For another account the form has no password: incomplete, and no connection is made.
  json other = form(server, "");
  other["user"] = "eve@example.com";
  EXPECT_EQ(call("test_smtp", {other}), json({{"ok", false}, {"reason", "incomplete"}}));
  json no_host = form(server);
  no_host["host"] = " ";
  EXPECT_EQ(call("test_smtp", {no_host}), json({{"ok", false}, {"reason", "incomplete"}}));

  json read = call("get_smtp_config");
  EXPECT_EQ(read["has_password"], true);
  EXPECT_FALSE(read.contains("password"));
  qv::api::testing::expect_no_secrets(
      {read.dump(), trail.text(), qv::testing::read_file(api->secure_config().get_config_path())},
      {PASSWORD});
}

}  // namespace
}  // namespace qv::api
