#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

class MailBackupHubTest : public testing::IsolatedTest {
 protected:
  json file_json() const {
    return json::parse(testing::read_file(data_dir() / "secure_config.json"));
  }
};

TEST_F(MailBackupHubTest, SmtpAccountIsStoredAndReadAsGiven) {
  SecureConfig config;
  EXPECT_EQ(config.get_smtp_config().dump(),
            R"({"host":"","port":587,"user":"","password":"","use_tls":true,)"
            R"("from_email":"","from_name":"","disabled":false})");
  EXPECT_FALSE(config.is_smtp_configured());

  ASSERT_TRUE(config.set_smtp_config({{"host", "smtp.example.com"}}));
  EXPECT_EQ(config.get_smtp_config(), json({{"host", "smtp.example.com"}}));
  EXPECT_FALSE(config.is_smtp_configured());

  ASSERT_TRUE(config.set("smtp", "hand edited"));
  EXPECT_EQ(config.get_smtp_config()["port"], 587);
}

TEST_F(MailBackupHubTest, SmtpConfiguredNeedsHostUserAndPassword) {
  const std::pair<json, bool> cases[] = {
      {{{"host", "h"}, {"user", "u"}, {"password", "p"}}, true},
      {{{"host", "h"}, {"user", "u"}, {"password", "p"}, {"disabled", true}, {"port", 0}}, true},
      {{{"host", "h"}, {"user", "u"}, {"password", ""}}, false},
      {{{"host", "h"}, {"user", "u"}}, false},
      {{{"host", ""}, {"user", "u"}, {"password", "p"}}, false},
      {{{"host", "h"}, {"user", nullptr}, {"password", "p"}}, false},
  };
  SecureConfig config;
  for (const auto& [smtp, configured] : cases) {
    ASSERT_TRUE(config.set_smtp_config(smtp));
    EXPECT_EQ(config.is_smtp_configured(), configured) << smtp.dump();
  }
}

TEST_F(MailBackupHubTest, SmtpPasswordIsKeptByAnUpdateThatLeavesItAlone) {
  SecureConfig config;
  ASSERT_TRUE(config.set_smtp_config({{"host", "h"}, {"user", "u"}, {"password", "mail-pw"}}));
  ASSERT_TRUE(config.update_smtp_config([](json& smtp) { smtp["from_name"] = "Shop"; }));
  EXPECT_EQ(config.get_smtp_config()["password"], "mail-pw");
  EXPECT_TRUE(file_json()["smtp"]["password"].is_object());
}

TEST_F(MailBackupHubTest, BackupSettingsAndPassword) {
  SecureConfig config;
  EXPECT_EQ(config.get_backup_settings().dump(),
            R"({"enabled":true,"idle_minutes":30,"upload_to_cloud":true,"last_backup":null})");
  ASSERT_TRUE(config.set_backup_settings({{"enabled", false}}));
  EXPECT_EQ(config.get_backup_settings(), json({{"enabled", false}}));
  ASSERT_TRUE(config.update_backup_settings(
      [](json& settings) { settings["last_backup"] = "2025-03-01T10:00:00"; }));
  EXPECT_EQ(config.get_backup_settings(),
            json({{"enabled", false}, {"last_backup", "2025-03-01T10:00:00"}}));

  const std::pair<std::string, bool> passwords[] = {{"", false}, {" ", true}, {"backup-pw", true}};
  for (const auto& [password, configured] : passwords) {
    ASSERT_TRUE(config.set_backup_password(password));
    EXPECT_EQ(config.get_backup_password(), password);
    EXPECT_EQ(config.is_backup_configured(), configured) << "'" << password << "'";
  }
  EXPECT_TRUE(file_json()["backup_password"].is_object());
}

TEST_F(MailBackupHubTest, PdfVisualSignatureIsAStoredTruth) {
  SecureConfig config;
  EXPECT_FALSE(config.get_pdf_visual_signature());
  const std::pair<json, bool> cases[] = {{"yes", true}, {0, false}, {"", false}, {1, true}};
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(config.set_pdf_visual_signature(given));
    EXPECT_EQ(config.get("pdf_visual_signature"), stored) << given.dump();
    EXPECT_EQ(config.get_pdf_visual_signature(), stored);
  }
  ASSERT_TRUE(config.set("pdf_visual_signature", 0));
  EXPECT_FALSE(config.get_pdf_visual_signature());
}

TEST_F(MailBackupHubTest, HubDefaultsAreFreshCopies) {
  SecureConfig config;
  json settings = config.get_hub_settings();
  EXPECT_EQ(settings, HUB_DEFAULTS);
  EXPECT_EQ(settings["url"], HUB_CLOUD_URL);
  EXPECT_EQ(settings["token_mode"], "cloud_account");
  settings["stores"].push_back({{"code", "X"}});
  EXPECT_EQ(config.get_hub_settings()["stores"], json::array());

  ASSERT_TRUE(config.set("hub_settings", json::array({1})));
  EXPECT_EQ(config.get_hub_settings(), HUB_DEFAULTS);
}

TEST_F(MailBackupHubTest, HubSettingsKeepOnlyKnownMembers) {
  SecureConfig config;
  ASSERT_TRUE(config.set_hub_settings({{"enabled", true}}));
  json expected = HUB_DEFAULTS;
  expected["enabled"] = true;
  EXPECT_EQ(config.get("hub_settings"), expected);
  EXPECT_EQ(config.get("hub_settings")["token"], "");
  EXPECT_EQ(config.get("hub_settings")["role"], "off");

  // A stored unknown member is answered until the next store, which drops it.
  ASSERT_TRUE(config.set("hub_settings", {{"role", "store"}, {"legacy", 1}}));
  EXPECT_EQ(config.get_hub_settings()["legacy"], 1);
  EXPECT_EQ(config.get_hub_settings()["role"], "store");
  ASSERT_TRUE(config.set_hub_settings({{"store_name", nullptr}, {"other", 2}}));
  json stored = config.get("hub_settings");
  EXPECT_FALSE(stored.contains("legacy"));
  EXPECT_FALSE(stored.contains("other"));
  EXPECT_EQ(stored["store_name"], nullptr) << "a given value is stored whatever it is";
  EXPECT_EQ(stored["role"], "off") << "a member not given is reset, not kept";
  std::vector<std::string> names;
  for (const auto& [name, value] : stored.items()) names.push_back(name);
  std::vector<std::string> known;
  for (const auto& [name, value] : HUB_DEFAULTS.items()) known.push_back(name);
  EXPECT_EQ(names, known);
}

TEST_F(MailBackupHubTest, HubTokenAndDeviceIdSurviveAWholeGroupStore) {
  SecureConfig config;
  ASSERT_TRUE(config.update_hub_settings([](json& hub) {
    hub["token"] = "hub-token";
    hub["device_id"] = "0123456789abcdef0123456789abcdef";
  }));
  ASSERT_TRUE(config.update_hub_settings([](json& hub) { hub["last_error"] = "offline"; }));
  json hub = config.get_hub_settings();
  EXPECT_EQ(hub["token"], "hub-token");
  EXPECT_EQ(hub["device_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(file_json()["hub_settings"]["token"].is_object());
}

TEST_F(MailBackupHubTest, ConcurrentGroupUpdatesKeepEveryChange) {
  constexpr int ROUNDS = 10;
  {
    std::vector<std::jthread> threads;
    for (const char* member : {"last_push_at", "last_pull_at", "last_error"}) {
      threads.emplace_back([member] {
        SecureConfig config;
        for (int i = 1; i <= ROUNDS; ++i) {
          EXPECT_TRUE(config.update_hub_settings([&](json& hub) { hub[member] = i; }));
        }
      });
    }
    threads.emplace_back([] {
      SecureConfig config;
      for (int i = 1; i <= ROUNDS; ++i) {
        EXPECT_TRUE(
            config.update_backup_settings([&](json& backup) { backup["last_backup"] = i; }));
        EXPECT_TRUE(
            config.update_backup_settings([&](json& backup) { backup["idle_minutes"] = i; }));
      }
    });
  }
  SecureConfig config;
  json hub = config.get_hub_settings();
  EXPECT_EQ(hub["last_push_at"], ROUNDS);
  EXPECT_EQ(hub["last_pull_at"], ROUNDS);
  EXPECT_EQ(hub["last_error"], ROUNDS);
  EXPECT_EQ(config.get_backup_settings()["last_backup"], ROUNDS);
  EXPECT_EQ(config.get_backup_settings()["idle_minutes"], ROUNDS);
}

}  // namespace
}  // namespace qv::config
