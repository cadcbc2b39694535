#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/records_mode.h"
#include "services/store/storage_service.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

using namespace std::chrono;

constexpr const char* ISSUER = "B12345674";

class ModeChange : public Bridge {
 protected:
  void add_issuer() {
    services::get_issuer_repository().add(
        {{"nif", ISSUER}, {"name", "Emisora"}, {"address", "Calle Mayor 1"}});
  }
  json set(const json& mode) { return call("set_verifactu_mode", {mode}); }
  json mode() { return api->secure_config().get("verifactu_mode"); }
  json commitment() { return api->storage_service().get_issuer_commitment(ISSUER); }
  json lifecycle() { return api->storage_service().list_verifactu_lifecycle(ISSUER); }
};

TEST_F(ModeChange, TheModeIsCheckedAndProductionWaitsForTheConfirmation) {
  add_issuer();
  struct Case {
    json requested;
    json expected;
  };
  const Case cases[] = {
      {"Production", {{"ok", false}, {"reason", "invalid_mode"}}},
      {nullptr, {{"ok", false}, {"reason", "invalid_mode"}}},
      {" production ",
       {{"ok", false},
        {"reason", "requires_commitment_confirmation"},
        {"confirmation_payload",
         {{"active_issuer_nif", ISSUER},
          {"current_mode", "local_compliance"},
          {"target_mode", "production"}}}}},
      {"local_compliance", {{"ok", true}, {"mode", "local_compliance"}, {"unchanged", true}}},
      {"preproduction", {{"ok", true}, {"mode", "preproduction"}}},
      {"preproduction", {{"ok", true}, {"mode", "preproduction"}, {"unchanged", true}}},
  };
  for (const Case& c : cases) EXPECT_EQ(set(c.requested), c.expected) << c.requested;
  EXPECT_EQ(mode(), "preproduction");
  EXPECT_TRUE(commitment()["commitment"].is_null());

  // The legacy value counts as the local mode and is not rewritten by an unchanged request.
  ASSERT_EQ(set("local_compliance")["ok"], true);
  api->secure_config().set("verifactu_mode", "disabled");
  EXPECT_EQ(set("local_compliance")["unchanged"], true);
  EXPECT_EQ(mode(), "disabled");
}

TEST_F(ModeChange, ADatedBindingHoldsThroughItsLastDayInUtc) {
  add_issuer();
  EXPECT_EQ(call("confirm_verifactu_production_commitment"),
            (json{{"ok", true}, {"mode", "production"}, {"committed_nif", ISSUER}}));
  EXPECT_EQ(mode(), "production");
  // The first production invoice dates the binding.
  api->storage_service().set_issuer_commitment(ISSUER, "production", "2026-12-31");

  {
    // Already 1 January in Madrid, still 31 December in UTC.
    utils::ScopedFakeClock clock(sys_days{2026y / 12 / 31} + 23h + 30min);
    for (const char* target : {"local_compliance", "preproduction"}) {
      EXPECT_EQ(set(target), (json{{"ok", false},
                                   {"reason", "commitment_active"},
                                   {"commitment_until", "2026-12-31"}}));
    }
    EXPECT_EQ(mode(), "production");
    EXPECT_EQ(commitment()["commitment"], "production");
  }
  utils::ScopedFakeClock clock(sys_days{2027y / 1 / 1});
  EXPECT_EQ(set("local_compliance"), (json{{"ok", true}, {"mode", "local_compliance"}}));
  EXPECT_EQ(mode(), "local_compliance");
  const json ended = commitment();
  EXPECT_TRUE(ended["commitment"].is_null());
  EXPECT_EQ(ended["commitment_until"], "2026-12-31");
  EXPECT_EQ(ended["ended_at"].get<std::string>().substr(0, 10), "2027-01-01");
  ASSERT_EQ(lifecycle().size(), 1u);
  EXPECT_EQ(lifecycle()[0]["action"], "ended");
  EXPECT_EQ(lifecycle()[0]["reason"], "user reverted from production");
}

TEST_F(ModeChange, AnOpenBindingEndsWhenLeavingProduction) {
  add_issuer();
  ASSERT_EQ(call("confirm_verifactu_production_commitment")["ok"], true);
  EXPECT_EQ(set("preproduction"), (json{{"ok", true}, {"mode", "preproduction"}}));
  EXPECT_TRUE(commitment()["commitment"].is_null());
  EXPECT_FALSE(commitment()["ended_at"].is_null());
  EXPECT_EQ(lifecycle()[0]["action"], "ended");
  // An unreadable end date does not hold the installation either.
  ASSERT_EQ(call("confirm_verifactu_production_commitment")["ok"], true);
  api->storage_service().set_issuer_commitment(ISSUER, "production", "31/12/2999");
  EXPECT_EQ(set("local_compliance")["ok"], true);
}

TEST_F(ModeChange, WithoutIssuerOnlyTheModeChanges) {
  EXPECT_EQ(call("confirm_verifactu_production_commitment"),
            (json{{"ok", true}, {"mode", "production"}, {"reason", "no_active_issuer"}}));
  EXPECT_EQ(set("local_compliance"), (json{{"ok", true}, {"mode", "local_compliance"}}));
  EXPECT_TRUE(api->storage_service().list_verifactu_lifecycle().empty());
}

// A settings file copied in from another store changes nothing by itself: a change starts from
// the mode the store's records are in. Choosing that mode again puts the file back in step with
// them; leaving a production binding is checked though the copied file says another mode.
TEST_F(ModeChange, AChangeStartsFromTheModeOfTheStoresRecords) {
  add_issuer();
  ASSERT_EQ(set("preproduction")["ok"], true);
  api->secure_config().set("verifactu_mode", "local_compliance");
  EXPECT_EQ(set("preproduction"), (json{{"ok", true}, {"mode", "preproduction"}}));
  EXPECT_EQ(mode(), "preproduction");
  EXPECT_EQ(set("preproduction")["unchanged"], true);

  ASSERT_EQ(call("confirm_verifactu_production_commitment")["ok"], true);
  api->storage_service().set_issuer_commitment(ISSUER, "production", "2999-12-31");
  api->secure_config().set("verifactu_mode", "local_compliance");
  EXPECT_EQ(
      set("local_compliance"),
      (json{{"ok", false}, {"reason", "commitment_active"}, {"commitment_until", "2999-12-31"}}));
  EXPECT_EQ(commitment()["commitment"], "production");
}

// A change of mode is one act: the store's records and the settings both take the new mode, or,
// when either cannot be written, neither does and the answer says so.
TEST_F(ModeChange, AChangeOfModeIsRecordedInTheStoreAndTheSettingsOrInNeither) {
  add_issuer();
  const auto records = [&] { return services::records_mode(api->storage_service()); };
  ASSERT_EQ(set("preproduction")["ok"], true);
  EXPECT_EQ(records(), "preproduction");
  const json failed = {{"ok", false}, {"mode", "local_compliance"}, {"reason", "save_failed"}};

  // The store refuses the write: the settings keep the mode.
  {
    utils::sqlite::Connection conn =
        utils::sqlite::Connection::open(api->storage_service().db_path());
    conn.execute(
        "CREATE TRIGGER refuse_mode BEFORE INSERT ON sync_state WHEN NEW.key = 'records_mode' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_EQ(set("local_compliance"), failed);
  EXPECT_EQ(mode(), "preproduction");
  EXPECT_EQ(records(), "preproduction");
  {
    utils::sqlite::Connection conn =
        utils::sqlite::Connection::open(api->storage_service().db_path());
    conn.execute("DROP TRIGGER refuse_mode");
  }

  // The settings cannot be saved: the store keeps the mode, and so do the settings in memory.
  const std::filesystem::path file = api->secure_config().get_config_path();
  std::filesystem::rename(file, file.string() + ".aside");
  std::filesystem::create_directory(file);
  EXPECT_EQ(set("local_compliance"), failed);
  EXPECT_EQ(records(), "preproduction");
  EXPECT_EQ(mode(), "preproduction");
  std::filesystem::remove(file);
  std::filesystem::rename(file.string() + ".aside", file);

  // Both writable again: both change.
  EXPECT_EQ(set("local_compliance"), (json{{"ok", true}, {"mode", "local_compliance"}}));
  EXPECT_EQ(records(), "local_compliance");
  EXPECT_EQ(config::SecureConfig().get("verifactu_mode"), "local_compliance");
}

TEST_F(ModeChange, TheQrSettingIsStoredAndRead) {
  EXPECT_EQ(call("set_local_hide_qr", {false}), (json{{"ok", true}, {"local_hide_qr", false}}));
  EXPECT_EQ(call("get_verifactu_mode")["local_hide_qr"], false);
  EXPECT_EQ(call("set_local_hide_qr", {"yes"})["local_hide_qr"], true);
}

}  // namespace
}  // namespace qv::api
