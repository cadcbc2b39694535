// The backup card through the bridge over a real store: a backup made at once and offered to the
// cloud stand-in, the settings that keep every key they do not own, the password that no answer,
// log, settings file or database shows, the database size check and its split, the guards, and
// the shutdown that stops the idle scheduler.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/secret_scan.h"
#include "api/stored_invoices.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/users/user_service.h"
#include "support/cloud_backup_stand_in.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;

// Searched for as plain text in dumps, logs and answers, so it must be a string that nothing else
// in them would contain by chance.
constexpr const char* PASSWORD = "Clave-de-Copias-7781";
constexpr const char* TOKEN = "tok-CLOUD-5512";

class BackupBridge : public StoredInvoices {
 protected:
  // APPDATA is replaced before the base SetUp, so whatever is built there already sees the roaming
  // folder. The launcher goes last because it is set on the api that the base SetUp leaves behind.
  void SetUp() override {
    roaming_ = root() / "roaming";
    appdata_ = std::make_unique<qv::testing::ScopedEnv>("APPDATA", roaming_.c_str());
    StoredInvoices::SetUp();
    watch_launcher();
  }
  // The bridge goes first, while APPDATA and the store's folder are still in place for anything
  // its destructor does.
  void TearDown() override {
    api.reset();
    appdata_.reset();
    StoredInvoices::TearDown();
  }

  // A new start with a backup password and the cloud stand-in configured.
  void start_with_backups() {
    cloud = std::make_unique<qv::testing::CloudBackupStandIn>(root() / "ca.pem");
    config::SecureConfig settings;
    ASSERT_TRUE(settings.set("backup_custom_password", PASSWORD));
    ASSERT_TRUE(settings.set("cloud_account_token", TOKEN));
    // The address is stored with a trailing slash here and without one in the password test. The
    // upload asserted after this start shows that the slash does no harm.
    ASSERT_TRUE(settings.set("backup_server_url", cloud->base_url() + "/"));
    // The settings must be stored before this restart, since the backup service is built from them
    // at the start. The CA bundle must come after it, because it is set on the new api object.
    restart();
    api->set_backup_ca_bundle((root() / "ca.pem").string());
  }
  void restart() {
    // Opening replaces the api, and the launcher set on the old one goes with it, hence the second
    // step.
    open(nullptr);
    watch_launcher();
  }
  void watch_launcher() {
    // launch_answer is read at each launch through the captured fixture, so a test can make
    // launches fail midway without setting the launcher again.
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return launch_answer;
    });
  }
  // An instance with a data folder of its own keeps its backups inside it, whatever $APPDATA
  // says.
  fs::path backup_folder() const { return fs::path(config::get_data_subdir()) / "backups"; }
  json stored_backup_settings() { return config::SecureConfig().get("backup_settings"); }
  // The whole database, or one table's part of it.
  std::string dump(const std::string& table = "") {
    // The table name falls inside the quoted sqlite3 command: "invoices" gives '.dump invoices',
    // and the empty default gives a dump of everything. The status is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const auto result = run_command("sqlite3 '" + store().db_path() + "' '.dump " + table + "'");
    EXPECT_EQ(result.status, 0);
    return result.output;
  }
  std::string settings_file() { return read_file(config::SecureConfig().get_config_path()); }

  fs::path roaming_;
  std::unique_ptr<qv::testing::ScopedEnv> appdata_;
  std::unique_ptr<qv::testing::CloudBackupStandIn> cloud;
  std::vector<std::string> launched;
  bool launch_answer = true;
};

TEST_F(BackupBridge, AForcedBackupReachesTheCloudTheSettingsAndThePage) {
  save();
  start_with_backups();
  const json made = call("force_backup");
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["uploaded"], true);
  EXPECT_TRUE(made["upload_error"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : made.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "size_bytes", "uploaded", "filename", "upload_error"}));
  const std::string filename = made["filename"];
  EXPECT_TRUE(filename.starts_with("quorvanta_backup_") && filename.ends_with(".qvb")) << filename;

  const fs::path file = backup_folder() / filename;
  ASSERT_TRUE(fs::exists(file));
  // The mask keeps the nine read, write and execute bits, so equality means mode 0600: a single
  // bit for the group or others fails it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(made["size_bytes"], static_cast<int64_t>(fs::file_size(file)));
  EXPECT_EQ(cloud->authorization, std::string("Bearer ") + TOKEN);
  EXPECT_EQ(cloud->uploaded_name, filename);
  EXPECT_EQ(cloud->uploaded, read_file(file));

  // The page hears of it with the service's result, and the card shows its time.
  const std::vector<json> done = events("backup:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["filename"], filename);
  EXPECT_EQ(done[0]["backup_id"], "b-1");
  const json card = call("get_backup_settings");
  // One timestamp serves both the event and the stored settings; the card must repeat it
  // unchanged.
  EXPECT_EQ(card["last_backup_at"], done[0]["timestamp"]);
  EXPECT_EQ(card["has_custom_password"], true);

  // A refused upload still makes a backup: uploaded false with the server's text.
  cloud->status = 401;
  cloud->body = "bad token";
  const json refused = call("force_backup");
  ASSERT_EQ(refused["ok"], true) << refused;
  EXPECT_EQ(refused["uploaded"], false);
  // The text is built from the reply's status and body: 401 and "bad token" give "Server returned
  // 401: bad token".
  EXPECT_EQ(refused["upload_error"], "Server returned 401: bad token");
  ASSERT_EQ(events("backup:complete").size(), 2u);
  // The time shown follows the second event, so a backup whose upload failed counts as the last
  // backup too.
  EXPECT_EQ(call("get_backup_settings")["last_backup_at"],
            events("backup:complete")[1]["timestamp"]);
}

TEST_F(BackupBridge, WithIdleBackupsOffAForcedBackupStillReachesThePage) {
  ASSERT_TRUE(config::SecureConfig().set("backup_settings", {{"enabled", false}}));
  start_with_backups();
  ASSERT_EQ(call("force_backup")["ok"], true);
  EXPECT_EQ(events("backup:complete").size(), 1u);
  // The settings record keeps the time under last_backup, while the card's answer calls it
  // last_backup_at. Writing it must leave enabled as it was.
  EXPECT_TRUE(stored_backup_settings()["last_backup"].is_string());
  EXPECT_EQ(stored_backup_settings()["enabled"], false);
}

TEST_F(BackupBridge, SavingTheCardChangesItsTwoKeysOnly) {
  // Nothing stored: the defaults.
  EXPECT_EQ(call("get_backup_settings"), (json{{"ok", true},
                                               {"enabled", true},
                                               {"idle_minutes", 30},
                                               {"has_custom_password", false},
                                               {"last_backup_at", nullptr}}));
  // upload_to_cloud and retention do not appear in the card's answer, so a save could drop them
  // unnoticed if the stored record were not compared whole below.
  const json others = {
      {"upload_to_cloud", false}, {"last_backup", "20260301_101500"}, {"retention", 7}};
  ASSERT_TRUE(config::SecureConfig().set("backup_settings", others));
  // A stored record without enabled reads as enabled, an empty idle_minutes as 30.
  EXPECT_EQ(call("get_backup_settings")["enabled"], true);
  EXPECT_EQ(call("get_backup_settings")["last_backup_at"], "20260301_101500");

  // Each payload is saved over the record left by the one before. The second row has no enabled
  // and yields true although the first stored false: a missing key takes its default, not the
  // stored value. Minutes that are unreadable or zero become 30, -5 is raised to 1, and 12.7 is
  // cut to 12.
  const struct {
    json payload;
    bool enabled;
    int64_t minutes;
  } cases[] = {
      {{{"enabled", false}, {"idle_minutes", 45}}, false, 45},
      {{{"idle_minutes", "abc"}}, true, 30},
      {{{"enabled", 0}, {"idle_minutes", -5}}, false, 1},
      {{{"idle_minutes", 0}}, true, 30},
      {{{"idle_minutes", 12.7}}, true, 12},
      {{{"idle_minutes", "15"}}, true, 15},
      {{{"idle_minutes", {1, 2}}}, true, 30},
      {nullptr, true, 30},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("save_backup_settings", {c.payload}), (json{{"ok", true}})) << c.payload;
    // Starting from the foreign keys and adding the two owned ones makes this an exact comparison:
    // a lost key fails it, and so does an extra one.
    json expected = others;
    expected["enabled"] = c.enabled;
    expected["idle_minutes"] = c.minutes;
    EXPECT_EQ(stored_backup_settings(), expected) << c.payload;
    const json card = call("get_backup_settings");
    EXPECT_EQ(card["enabled"], c.enabled) << c.payload;
    EXPECT_EQ(card["idle_minutes"], c.minutes) << c.payload;
  }
}

TEST_F(BackupBridge, TheBackupPasswordIsShownNowhereAndBuildsTheServiceAtOnce) {
  testing::LogTrail trail(root() / "trail.log");
  std::vector<std::string> answers;
  // Keeps a copy of the answer and passes it on, so a call can be wrapped inside an expectation
  // and still be searched for the password at the end.
  const auto answered = [&](const json& answer) {
    answers.push_back(answer.dump());
    return answer;
  };
  EXPECT_EQ(answered(call("force_backup")), (json{{"ok", false}, {"reason", "no_service"}}));
  // The spaces and the tab around the password are trimmed before it is stored; the read of
  // backup_custom_password below expects the bare text.
  EXPECT_EQ(answered(call("set_backup_password", {std::string("  ") + PASSWORD + "\t"})),
            (json{{"ok", true}, {"has_custom_password", true}}));
  EXPECT_EQ(answered(call("get_backup_settings"))["has_custom_password"], true);
  // The first password builds the service: a backup can be forced at once.
  const json local = answered(call("force_backup"));
  EXPECT_EQ(local["ok"], true) << local;
  EXPECT_EQ(config::SecureConfig().get("backup_custom_password"), PASSWORD);

  cloud = std::make_unique<qv::testing::CloudBackupStandIn>(root() / "ca.pem");
  ASSERT_TRUE(config::SecureConfig().set("backup_server_url", cloud->base_url()));
  // The second half runs with the password read back from the settings at a start, and with a
  // server to upload to, so the search below covers that road as well.
  restart();
  api->set_backup_ca_bundle((root() / "ca.pem").string());
  const json made = answered(call("force_backup"));
  ASSERT_EQ(made["ok"], true) << made;
  for (const json& event : events("backup:complete")) answers.push_back(event.dump());

  // The settings file does hold the password, as the get above proves, yet its raw bytes must not
  // show it. The backup is searched as a file on disk, without being restored.
  testing::expect_no_secrets({dump(), settings_file(), trail.text(),
                              read_file(backup_folder() / made["filename"].get<std::string>())},
                             {PASSWORD});
  testing::expect_no_secrets(answers, {PASSWORD});

  // Spaces alone clear it; the next start builds no service.
  EXPECT_EQ(call("set_backup_password", {"   "}),
            (json{{"ok", true}, {"has_custom_password", false}}));
  // Null clears like spaces do, and clearing when nothing is stored gives the same result.
  EXPECT_EQ(call("set_backup_password", {nullptr})["has_custom_password"], false);
  restart();
  EXPECT_EQ(call("force_backup")["reason"], "no_service");
  EXPECT_EQ(call("get_backup_settings")["has_custom_password"], false);
}

TEST_F(BackupBridge, TheBackupFolderOpensWithOrWithoutAService) {
  const std::string folder = backup_folder().string();
  EXPECT_EQ(call("open_backup_folder"), (json{{"ok", true}, {"path", folder}}));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_NE(launched[0].find("data/backups"), std::string::npos) << launched[0];
  EXPECT_EQ(launched[0].find(roaming_.string()), std::string::npos) << launched[0];
  // With the launcher failing, ok turns false but the path is still returned.
  launch_answer = false;
  EXPECT_EQ(call("open_backup_folder"), (json{{"ok", false}, {"path", folder}}));
}

TEST_F(BackupBridge, TheSizeCheckSplitsOnlyPastTheLimit) {
  const json small = call("check_db_size_after_invoice");
  EXPECT_EQ(small["ok"], true);
  EXPECT_EQ(small["split_performed"], false);
  EXPECT_GT(small["current_size_mb"].get<double>(), 0.0);
  // Exactly three keys: below the limit there is neither a reason nor an error.
  EXPECT_EQ(small.size(), 3u);
  EXPECT_TRUE(events("db:split:start").empty());

  // A record still waiting for the agency: the split refuses, after its start notice.
  // The chain's anchor in the emptied file needs a fingerprint of 64 hexadecimal digits.
  const int64_t id = save();
  sql("UPDATE invoices SET aeat_status = 'pending', hash_value = ? WHERE id = ?",
      {std::string(64, 'A'), id});
  // 51 * 1048576 bytes are 51 MiB, enough to take the file past the 50 that the start event is
  // checked against. The weight sits in spendings, so the invoices stay small.
  sql("INSERT INTO spendings (issue_date, base, concept) VALUES ('2026-01-02', 5, "
      "zeroblob(51 * 1048576))");
  // Limited to one table because a dump writes blobs as hexadecimal: the 51 MiB would come out as
  // about 107 million characters.
  const std::string before = dump("invoices");
  const json refused = call("check_db_size_after_invoice");
  EXPECT_EQ(refused["ok"], true);
  EXPECT_EQ(refused["split_performed"], false);
  EXPECT_EQ(refused["reason"], "unanswered_records") << refused;
  EXPECT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(dump("invoices"), before);
  ASSERT_EQ(events("db:split:start").size(), 1u);
  EXPECT_GT(events("db:split:start")[0]["current_size_mb"].get<double>(), 50.0);
  EXPECT_TRUE(events("db:split:done").empty());

  // Sent but not paid: the page hears why the store keeps growing.
  sql("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {id});
  const json owed = call("check_db_size_after_invoice");
  EXPECT_EQ(owed["split_performed"], false);
  EXPECT_EQ(owed["reason"], "amounts_owed") << owed;

  // Paid: the split runs, with the queue asked first, and the page hears of both ends.
  sql("INSERT INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', id, "
      "'in', total_amount FROM invoices WHERE id = ?",
      {id});
  // The payment copies the invoice's total_amount, so nothing is owed, and the status set before
  // it is no longer pending. Both earlier reasons for refusing are gone.
  const json split = call("check_db_size_after_invoice");
  ASSERT_EQ(split["split_performed"], true) << split;
  EXPECT_EQ(split.begin().key(), "ok");
  EXPECT_EQ(split["pending_processed"], true);
  EXPECT_TRUE(fs::exists(split["archive_path"].get<std::string>()));
  const std::vector<json> done = events("db:split:done");
  ASSERT_EQ(done.size(), 1u);
  // The event carries the same fields as the answer, except ok.
  json expected = split;
  expected.erase("ok");
  EXPECT_EQ(done[0], expected);
  // Three starts against one done: both refusals and the split announce themselves, and a refused
  // split sends no closing event.
  EXPECT_EQ(events("db:split:start").size(), 3u);
}

TEST_F(BackupBridge, AHubInstallationHasNoDatabaseManager) {
  // A port nobody listens on, so the start has to succeed without reaching the hub.
  const std::string closed = "https://127.0.0.1:" + std::to_string(qv::testing::unused_port());
  ASSERT_TRUE(api->secure_config().set_hub_settings(
      {{"enabled", true}, {"role", "store"}, {"url", closed}, {"store_code", "A1"}}));
  restart();
  EXPECT_EQ(call("check_db_size_after_invoice"), (json{{"ok", false}, {"reason", "no_manager"}}));
}

TEST_F(BackupBridge, EveryRoleLackingTheSettingsKeyIsRefusedAndNothingIsWritten) {
  const fs::path sheet = root() / "clientes.csv";
  qv::testing::write_file(sheet, "nif,name\n12345678Z,Cliente\n");
  // The arguments are well formed, so the role is the one thing left to refuse them for.
  const std::vector<std::pair<std::string, json>> rows = {
      {"save_backup_settings", {{{"enabled", false}, {"idle_minutes", 5}}}},
      {"set_backup_password", {PASSWORD}},
      {"force_backup", json::array()},
      {"import_csv", {"customers", sheet.string()}},
  };
  std::map<std::string, json> users = users_of_every_role();
  for (auto role_view : services::ROLES) {
    const std::string role(role_view);
    if (services::has_permission(role, "settings_admin")) continue;
    open(users[role]);
    // The first window is the bridge's main window.
    for (const auto& opened : host.open) opened->open_answer = sheet.string();
    // The sheet is picked before the database is dumped, so anything the pick itself writes is not
    // counted against the refused calls.
    ASSERT_EQ(call("pick_invoice_csv_file")["ok"], true);
    const std::string db_before = dump();
    const json settings_before = config::SecureConfig().get("backup_settings");
    for (const auto& [name, args] : rows) {
      EXPECT_EQ(call(name, args), (json{{"ok", false},
                                        {"reason", "forbidden"},
                                        {"permission", "settings_admin"},
                                        {"role", role}}))
          << name << " " << role;
    }
    EXPECT_EQ(dump(), db_before) << role;
    EXPECT_EQ(config::SecureConfig().get("backup_settings"), settings_before) << role;
    EXPECT_TRUE(config::SecureConfig().get("backup_custom_password").is_null()) << role;
    // The folder's absence shows that force_backup is refused before it prepares anything on disk.
    EXPECT_FALSE(fs::exists(backup_folder())) << role;
  }
}

TEST_F(BackupBridge, ShutdownStopsTheIdleScheduler) {
  // The stored password gives this start a backup service, and idle backups are on by default, so
  // there is a scheduler for the shutdown to stop.
  start_with_backups();
  testing::LogTrail trail(root() / "trail.log");
  call("shutdown");
  EXPECT_NE(trail.text().find("Scheduled backups stopped"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
