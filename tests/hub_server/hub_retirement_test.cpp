// What a device keeps after a claim retired it, against the hub's HTTP transport on 127.0.0.1
// with real installations: one delivery of what it held, and no user, password, later write or
// correction after it; and the manager role, which no road of registration takes from the hub.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "hub_server/core.h"
#include "hub_server/hub_installation.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::hub {
namespace {

json password(const std::string& hash) {
  return json{{"salt", "s"}, {"hash", hash}, {"iterations", 1}};
}

// Stores a corrected record of the own invoice numbered `number` at the head of the chain, after
// the record of fingerprint `previous`.
void correct(Installation& installation, int number, const json& previous) {
  const json id = utils::sqlite::Connection::open(installation.store->db_path())
                      .query_value(
                          "SELECT id FROM invoices WHERE CAST(invoice_number AS INTEGER) = ? AND "
                          "origin_device_id = ''",
                          {number});
  const models::Invoice invoice =
      models::Invoice::from_dict(installation.store->get_invoice_with_status(id.get<int64_t>()));
  installation.store->replace_rejected_record(id.get<int64_t>(), invoice, "corrected",
                                              previous.get<std::string>(), "<x/>", std::nullopt);
}

// The role the roster gives `device_id`.
json role_of(HubCore& core, const DeviceCredentials& asking, const std::string& device_id) {
  const json roster = core.list_devices("default", asking);
  for (const json& device : roster["devices"]) {
    if (device["device_id"] == device_id) return device["role"];
  }
  return nullptr;
}

// The reason a call refused with, or "" when it passed.
template <class F>
std::string refusal_of(F&& call) {
  try {
    call();
  } catch (const HubError& error) {
    return error.reason;
  }
  return "";
}

class HubRetirementTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
    hub_ = std::make_unique<LocalHub>(root() / "hub");
  }
  void TearDown() override {
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
  // A manager's device registered at the core, and its credentials.
  DeviceCredentials head_office() {
    const json boss =
        hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
    return {"boss", boss["device_secret"]};
  }
  int64_t records_at_hub() { return hub_->core.stats("default")["records"]; }

  std::unique_ptr<LocalHub> hub_;
};

// The old head-office computer, retired by a claim, makes an admin and gives the user "boss" a
// new password before it learns of it: its one delivery takes the spending it held and refuses
// both user rows by name, a raw push after it is refused whole, and the store still has boss
// with the real password and no other user.
TEST_F(HubRetirementTest, ARetiredHeadOfficeChangesNoUser) {
  Installation old_office(root(), "old-office", hub_->url(), "manager", "");
  old_office.sync.apply_flags(json());
  old_office.store->create_user("boss", "Boss", "admin", password("real"));
  ASSERT_TRUE(old_office.sync.run_cycle());
  Installation shop(root(), "S1", hub_->url(), "store", "S1");
  ASSERT_TRUE(shop.sync.run_cycle());
  const json before = json::array({json::array({"boss", "real", "admin"})});
  ASSERT_EQ(shop.users(), before);

  const json handed = old_office.sync.hand_over("new-office", "", "manager", "old-office");
  Installation new_office(root(), "new-office", hub_->url(), "manager", "");
  ASSERT_TRUE(new_office.sync.register_now(false, handed["claim_code"])["ok"]);
  new_office.issue_before_records_are_back();
  ASSERT_TRUE(new_office.sync.run_cycle());

  old_office.sync.apply_flags(json());
  old_office.store->create_user("intruder", "Intruder", "admin", password("x"));
  ASSERT_TRUE(old_office.store->set_user_password_record(
      old_office.store->get_user_by_username("boss")["id"].get<int64_t>(), password("stolen")));
  old_office.store->save_spending(json{{"concept", "held when retired"}});
  EXPECT_FALSE(old_office.sync.run_cycle());
  const json s = old_office.sync.get_status();
  const std::string error = s["last_error"];
  EXPECT_EQ(error.rfind("device_retired: ", 0), 0u) << error;
  for (const char* named : {"users_retired app_users/intruder", "users_retired app_users/boss"}) {
    EXPECT_NE(error.find(named), std::string::npos) << named << ": " << error;
  }
  EXPECT_EQ(s["last_result"]["pushed"]["accepted"], 1);

  const int64_t at_hub = records_at_hub();
  const json admin = {{"table", "app_users"},
                      {"sync_uid", "raw-admin"},
                      {"payload", {{"username", "raw"}, {"role", "admin"}}}};
  EXPECT_EQ(refusal_of([&] {
              hub_->core.push("default", old_office.credentials(), json{{"records", {admin}}});
            }),
            "device_retired");
  EXPECT_EQ(records_at_hub(), at_hub);

  ASSERT_TRUE(shop.sync.run_cycle());
  EXPECT_EQ(shop.users(), before);
  EXPECT_EQ(shop.sync.get_status()["last_error"], "");
}

// A retired head office's delivery by hand: user rows and another store's rows are refused by
// name, its own rows taken, over the pages of one delivery; once a page says none follow, the
// next push is refused whole.
TEST_F(HubRetirementTest, ARetiredDevicesDeliveryIsOnePassOfItsOwnRows) {
  Installation old_office(root(), "old-office", hub_->url(), "manager", "");
  ASSERT_TRUE(old_office.sync.run_cycle());
  const json handed = old_office.sync.hand_over("new-office", "", "manager", "old-office");
  Installation new_office(root(), "new-office", hub_->url(), "manager", "");
  ASSERT_TRUE(new_office.sync.register_now(false, handed["claim_code"])["ok"]);
  new_office.issue_before_records_are_back();
  const DeviceCredentials old_device = old_office.credentials();
  const auto row = [](const char* table, const char* uid, const char* store) {
    return json{{"table", table},
                {"sync_uid", uid},
                {"store_id", store},
                {"payload", {{"username", uid}, {"role", "admin"}}}};
  };
  const json first =
      hub_->core.push("default", old_device,
                      json{{"records",
                            {row("app_users", "admin-1", ""), row("app_users", "admin-2", ""),
                             row("spendings", "for-s2", "S2"), row("spendings", "own-1", "")}},
                           {"more", true}});
  EXPECT_EQ(first["accepted"], json::array({"own-1"}));
  EXPECT_EQ(first["rejected"], json::parse(R"([
    {"sync_uid": "admin-1", "reason": "users_retired"},
    {"sync_uid": "admin-2", "reason": "users_retired"},
    {"sync_uid": "for-s2", "reason": "foreign_store"}])"));
  EXPECT_TRUE(first.contains("retired"));
  const json last =
      hub_->core.push("default", old_device, json{{"records", {row("spendings", "own-2", "")}}});
  EXPECT_EQ(last["accepted"], json::array({"own-2"}));
  EXPECT_EQ(
      refusal_of([&] {
        hub_->core.push("default", old_device, json{{"records", {row("spendings", "own-3", "")}}});
      }),
      "device_retired");
  // The new computer holds the two rows as its own.
  EXPECT_EQ(hub_->core.list_devices("default", new_office.credentials())["devices"][0]["counts"],
            (json{{"spendings", 2}}));
}

// The old computer of store S5 issued S-000004 and recorded a spending before it learned of the
// claim: both are delivered to the new computer, which has not synced since. The payments it
// records after that stay on it, it issues and corrects nothing, and a raw push with its secret of
// a new invoice and a spending is refused.
TEST_F(HubRetirementTest, ARetiredStoreWritesNothingAfterItsDelivery) {
  Installation old_pc(root(), "old-pc", hub_->url(), "store", "S5");
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(3));
  ASSERT_TRUE(old_pc.sync.run_cycle());
  const json handed = hub_->core.hand_over("default", head_office(),
                                           json{{"device_id", "new-pc"}, {"store_code", "S5"}});
  Installation new_pc(root(), "new-pc", hub_->url(), "store", "S5");
  ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
  new_pc.issue_before_records_are_back();

  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(1));
  const int64_t spending = old_pc.store->save_spending(json{{"concept", "held"}, {"total", 8}});
  EXPECT_FALSE(old_pc.sync.run_cycle());
  EXPECT_EQ(old_pc.sync.get_status()["last_result"]["pushed"]["accepted"], 2);

  const int64_t at_hub = records_at_hub();
  old_pc.sync.apply_flags(json());
  const int64_t queued = old_pc.store->count_outbox();
  for (const double amount : {5.0, 3.0}) {
    old_pc.store->save_payment(json{{"source_type", "spending"},
                                    {"source_id", spending},
                                    {"direction", "out"},
                                    {"amount", amount}});
  }
  const int64_t written = old_pc.store->count_outbox();
  EXPECT_GE(written, queued + 2);
  EXPECT_FALSE(old_pc.sync.run_cycle());
  EXPECT_EQ(old_pc.store->count_outbox(), written);
  EXPECT_FALSE(old_pc.issue(1));
  const json invoice = {{"table", "invoices"},
                        {"sync_uid", "raw-invoice"},
                        {"store_id", "S5"},
                        {"doc_key", "B44444444|S|000009"},
                        {"payload", {{"issuer_nif", "B44444444"}, {"invoice_number", "000009"}}}};
  const json spent = {{"table", "spendings"}, {"sync_uid", "raw-spending"}, {"store_id", "S5"}};
  EXPECT_EQ(refusal_of([&] {
              hub_->core.push("default", old_pc.credentials(), json{{"records", {invoice, spent}}});
            }),
            "device_retired");
  EXPECT_EQ(records_at_hub(), at_hub);

  // A correction of a record of the chain it no longer holds is refused, nothing changed.
  const json own = old_pc.own_invoices();
  EXPECT_THROW(correct(old_pc, 4, own[3][1]), services::DeviceRetired);
  EXPECT_EQ(old_pc.own_invoices(), own);

  ASSERT_TRUE(new_pc.sync.run_cycle());
  const json recovered = new_pc.own_invoices();
  ASSERT_EQ(recovered.size(), 4u);
  EXPECT_EQ(recovered[3], own[3]);
  EXPECT_EQ(utils::sqlite::Connection::open(new_pc.store->db_path())
                .query_value("SELECT COUNT(*) FROM payments"),
            0);
  EXPECT_TRUE(services::InvoiceService(new_pc.store, new_pc.folder / "invoices")
                  .verify_chain_integrity("B44444444"));
  // The new computer, which holds the place, still corrects its records.
  correct(new_pc, 4, recovered[3][1]);
  EXPECT_EQ(new_pc.own_invoices().back()[1], "corrected");
}

// The only manager, a head office with store code HQ, turns store by registering again under its
// own secret or by its role setting: refused 409 last_manager both ways, it stays manager, and a
// stranger with the tenant token is no manager, registered afresh or raising its own role. With
// a second manager, the same setting passes.
TEST_F(HubRetirementTest, TheLastManagerKeepsItsRoleOnEveryRoad) {
  Installation office(root(), "office", hub_->url(), "manager", "HQ");
  ASSERT_TRUE(office.sync.run_cycle());
  const DeviceCredentials boss = office.credentials();
  EXPECT_EQ(refusal_of([&] {
              hub_->core.register_device(
                  "default", json{{"device_id", "office"}, {"role", "store"}, {"store_code", "HQ"}},
                  boss);
            }),
            "last_manager");
  office.config.update_hub_settings([](json& s) { s["role"] = "store"; });
  EXPECT_EQ(office.sync.register_now()["reason"], "last_manager");
  EXPECT_EQ(role_of(hub_->core, boss, "office"), "manager");

  EXPECT_EQ(
      refusal_of([&] {
        hub_->core.register_device("default", json{{"device_id", "rogue"}, {"role", "manager"}});
      }),
      "manager_needs_manager");
  const json rogue = hub_->core.register_device(
      "default", json{{"device_id", "rogue"}, {"role", "store"}, {"store_code", "R1"}});
  EXPECT_EQ(refusal_of([&] {
              hub_->core.register_device(
                  "default",
                  json{{"device_id", "rogue"}, {"role", "manager"}, {"store_code", "R1"}},
                  {"rogue", rogue["device_secret"]});
            }),
            "manager_needs_manager");
  EXPECT_EQ(refusal_of([&] {
              hub_->core.pull("default", {"rogue", rogue["device_secret"]}, 0, "all", json());
            }),
            "scope_not_allowed");

  const json second =
      hub_->core.hand_over("default", boss, json{{"device_id", "second"}, {"role", "manager"}});
  hub_->core.register_device(
      "default",
      json{{"device_id", "second"}, {"role", "manager"}, {"claim_code", second["claim_code"]}});
  EXPECT_TRUE(office.sync.register_now()["ok"]);
  EXPECT_EQ(role_of(hub_->core, boss, "office"), "store");
}

}  // namespace
}  // namespace qv::hub
