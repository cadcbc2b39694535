// HubSyncService's cycles against the hub's HTTP transport on 127.0.0.1: registration, the
// verdicts of a push and what they leave in the outbox, a taken-over store code and the claim
// code that takes it back, a new installation that gets its store's records back, and the
// cursor that starts over on another hub.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "hub_server/hub_installation.h"
#include "hub_server/standalone.h"
#include "models/invoice.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/https_server.h"
#include "support/hub_front.h"
#include "support/local_hub.h"
#include "support/test_env.h"

namespace qv::hub {
namespace {

// A front that answers 408 to every push body over `limit` bytes, as a hub with a hard request
// deadline does to a page a slow line carries too slowly, and passes everything else on.
class DeadlineFront {
 public:
  DeadlineFront(int hub_port, std::size_t limit)
      : limit_(limit),
        front_(hub_port, [this](const httplib::Request& req, httplib::Response& res) {
          if (req.method != "POST" || req.path != "/v1/hub/push") return false;
          if (req.body.size() > limit_) {
            ++timeouts_;
            res.status = 408;
            res.set_content(R"({"ok": false, "error": "request_timeout"})", "application/json");
            return true;
          }
          std::size_t seen = largest_.load();
          while (req.body.size() > seen && !largest_.compare_exchange_weak(seen, req.body.size())) {
          }
          return false;
        }) {}
  std::string url() const { return front_.url(); }
  int timeouts() const { return timeouts_.load(); }
  std::size_t largest_push() const { return largest_.load(); }

 private:
  std::size_t limit_;
  std::atomic<int> timeouts_{0};
  std::atomic<std::size_t> largest_{0};
  qv::testing::HubFront front_;
};

class HubSyncCycleTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    services::hub_sync::clear_flags();
    hub_ = std::make_unique<LocalHub>(root() / "hub1");
    store_ = std::make_shared<services::StorageService>((root() / "a" / "invoices.db").string());
    config_ = std::make_unique<config::SecureConfig>();
    use_hub(hub_->url());
    sync_ = std::make_unique<services::HubSyncService>(store_, *config_, nullptr, "dev-a");
    sync_->apply_flags(json());
  }
  void TearDown() override {
    sync_.reset();
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
  void use_hub(const std::string& url) {
    config_->update_hub_settings([&](json& s) {
      s.update(json{{"enabled", true},
                    {"url", url},
                    {"token_mode", "custom"},
                    {"token", TOKEN},
                    {"role", "store"},
                    {"store_code", "a1"}});
    });
  }
  json status() { return sync_->get_status(); }
  std::string uid_of_spending(int64_t id) {
    return utils::sqlite::Connection::open(store_->db_path())
        .query_value("SELECT sync_uid FROM spendings WHERE id = ?", {id})
        .get<std::string>();
  }

  std::unique_ptr<LocalHub> hub_;
  std::shared_ptr<services::StorageService> store_;
  std::unique_ptr<config::SecureConfig> config_;
  std::unique_ptr<services::HubSyncService> sync_;
};

TEST_F(HubSyncCycleTest, PushVerdictsClearTheOutbox) {
  const int64_t mine = store_->save_spending(json{{"concept", "mine"}});
  const int64_t theirs = store_->save_spending(json{{"concept", "claimed elsewhere"}});
  // Another device stored that uid first: ours is refused, and not sent again.
  const json x =
      hub_->core.register_device("default", json{{"device_id", "dev-x"}, {"role", "manager"}});
  hub_->core.push(
      "default", {"dev-x", x["device_secret"]},
      json{{"records", {{{"table", "spendings"}, {"sync_uid", uid_of_spending(theirs)}}}}});
  ASSERT_TRUE(sync_->run_cycle());
  const json s = status();
  EXPECT_TRUE(s["registered"]);
  EXPECT_EQ(s["pending"], 0);
  EXPECT_EQ(s["last_error"], "rejected 1: not_owner spendings/" + uid_of_spending(theirs));
  EXPECT_EQ(s["last_result"]["pushed"]["accepted"], 1);
  EXPECT_EQ(s["stores"][0]["code"], "A1");
  EXPECT_EQ(hub_->core.stats("default")["records"], 2);
  // A pulled record of dev-x comes back as a mirror; our own is never pulled.
  EXPECT_EQ(s["mirrored"]["spendings"], 0);
  (void)mine;
}

TEST_F(HubSyncCycleTest, TakenOverStoreCodeAndTheOldDevice) {
  ASSERT_TRUE(sync_->run_cycle());
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const DeviceCredentials head_office{"boss", boss["device_secret"]};
  const std::string new_pc_secret(40, 'p');
  const json to_new_pc = hub_->core.hand_over("default", head_office,
                                              json{{"device_id", "new-pc"}, {"store_code", "A1"}});
  hub_->core.register_device("default",
                             json{{"device_id", "new-pc"},
                                  {"role", "store"},
                                  {"store_code", "A1"},
                                  {"claim_code", to_new_pc["claim_code"]}},
                             {"new-pc", new_pc_secret});
  // The old device learns it is retired; what it still held goes to the device in its place.
  store_->save_spending(json{{"concept", "after the take-over"}});
  EXPECT_FALSE(sync_->run_cycle());
  json s = status();
  EXPECT_EQ(s["last_error"].get<std::string>().rfind(
                "device_retired: device dev-a was replaced by device new-pc", 0),
            0u)
      << s["last_error"];
  EXPECT_FALSE(s["registered"]);
  EXPECT_EQ(s["backoff_seconds"], 60);
  EXPECT_EQ(s["pending"], 0);
  // A store cannot take a code back by itself: the answer says what to ask a manager for.
  for (const bool replace : {false, true}) {
    const json refused = sync_->register_now(replace);
    EXPECT_EQ(refused["reason"], "device_retired");
    EXPECT_EQ(refused["ask_manager"],
              (json{{"device_id", "dev-a"}, {"role", "store"}, {"store_code", "A1"}}));
  }
  // Handed back, it registers again with its own secret and the claim code its page was given,
  // and takes its place and records back.
  const json back = hub_->core.hand_over("default", head_office,
                                         json{{"device_id", "dev-a"}, {"store_code", "a1"}});
  EXPECT_EQ(sync_->register_now(false, "wrong")["reason"], "bad_claim_code");
  ASSERT_TRUE(sync_->register_now(false, back["claim_code"])["ok"]);
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["pending"], 0);
  EXPECT_EQ(hub_->core.pull("default", head_office, 0, "all", json())["records"].size(), 1u);
}

// This installation takes over store A1 from the computer it replaces: its first pull brings the
// store's earlier records back as its own (to change and push again), once, and the hub keeps
// one copy of each.
TEST_F(HubSyncCycleTest, ANewInstallationGetsItsStoresRecordsBack) {
  const json old_pc = hub_->core.register_device(
      "default", json{{"device_id", "old-pc"}, {"role", "store"}, {"store_code", "A1"}});
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  json records = json::array();
  for (const char* uid : {"old-1", "old-2"}) {
    records.push_back({{"table", "spendings"},
                       {"sync_uid", uid},
                       {"store_id", "A1"},
                       {"payload", {{"concept", std::string("from ") + uid}, {"total", 2.5}}}});
  }
  records.push_back(
      {{"table", "spendings"}, {"sync_uid", "old-3"}, {"op", "delete"}, {"store_id", "A1"}});
  ASSERT_EQ(hub_->core
                .push("default", {"old-pc", old_pc["device_secret"]},
                      json{{"records", records}})["accepted"]
                .size(),
            3u);
  const json handed = hub_->core.hand_over("default", {"boss", boss["device_secret"]},
                                           json{{"device_id", "dev-a"}, {"store_code", "A1"}});
  // The page passed the code on while the hub was out of reach: the loop's registration brings
  // it once the hub answers. It is never written to the settings.
  use_hub("http://127.0.0.1:1");
  EXPECT_EQ(sync_->register_now(false, handed["claim_code"])["reason"], "unreachable");
  use_hub(hub_->url());
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(sync_->run_cycle()) << cycle;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(store_->db_path());
    EXPECT_EQ(conn.execute("SELECT sync_uid, origin_device_id, store_id, concept FROM spendings "
                           "ORDER BY sync_uid")
                  .rows,
              json::array({json::array({"old-1", "", "A1", "from old-1"}),
                           json::array({"old-2", "", "A1", "from old-2"})}))
        << cycle;
    EXPECT_EQ(status()["pending"], 0) << cycle;
    EXPECT_EQ(hub_->core.stats("default")["records"], 3) << cycle;
  }
  EXPECT_EQ(config_->get_hub_settings().dump().find(handed["claim_code"].get<std::string>()),
            std::string::npos);
  // Its own now: a change goes out as the next version of the same record.
  const int64_t id = utils::sqlite::Connection::open(store_->db_path())
                         .query_value("SELECT id FROM spendings WHERE sync_uid = 'old-1'")
                         .get<int64_t>();
  store_->update_spending_status(id, "paid");
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["last_result"]["pushed"]["accepted"], 1);
  EXPECT_EQ(hub_->core.stats("default")["records"], 3);
}

// The head office, without a store code, moves to a new computer through a hand-over that names
// the old one: the new installation gets the old one's invoices back as its own, its next
// invoice continues their numbers and chain, and the old device is out of the roster.
TEST_F(HubSyncCycleTest, AHeadOfficeMovedToANewComputerKeepsItsNumbersAndChain) {
  Installation old_office(root(), "old-office", hub_->url(), "manager", "");
  old_office.sync.apply_flags(json());
  ASSERT_TRUE(old_office.issue(2));
  old_office.store->create_user("boss", "Boss", "admin", nullptr);
  ASSERT_TRUE(old_office.sync.run_cycle());
  const json handed = old_office.sync.hand_over("new-office", "", "manager", "old-office");
  ASSERT_TRUE(handed["ok"]) << handed;

  Installation new_office(root(), "new-office", hub_->url(), "manager", "");
  new_office.sync.apply_flags(json());
  ASSERT_TRUE(new_office.sync.register_now(false, handed["claim_code"])["ok"]);
  new_office.issue_before_records_are_back();
  ASSERT_TRUE(new_office.sync.run_cycle());
  const json recovered = new_office.own_invoices();
  ASSERT_EQ(recovered, old_office.own_invoices());
  EXPECT_EQ(utils::sqlite::Connection::open(new_office.store->db_path())
                .query_value("SELECT origin_device_id FROM app_users WHERE username = 'boss'"),
            "");
  ASSERT_TRUE(new_office.issue(1));
  const json issued = new_office.own_invoices();
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(issued[2][0], "000003");
  EXPECT_EQ(issued[2][2], recovered[1][1]);
  ASSERT_TRUE(new_office.sync.run_cycle());
  EXPECT_EQ(new_office.sync.get_status()["last_result"]["pushed"]["rejected"], 0);

  std::vector<std::string> roster;
  const json page = new_office.sync.get_devices();
  for (const json& device : page["devices"]) roster.push_back(device["device_id"]);
  EXPECT_EQ(roster, std::vector<std::string>{"new-office"});
  EXPECT_FALSE(old_office.sync.run_cycle());
  EXPECT_EQ(
      old_office.sync.get_status()["last_error"].get<std::string>().rfind("device_retired: ", 0),
      0u);
}

// The head office moves to a new computer after three stores pulled its users: the new
// computer's changes of them (a deactivation, a new password, a deletion) apply at every store,
// as they did before the move, and nothing is refused on the way.
TEST_F(HubSyncCycleTest, AMovedHeadOfficesUserChangesReachEveryStore) {
  Installation old_office(root(), "old-office", hub_->url(), "manager", "");
  old_office.sync.apply_flags(json());
  for (const auto& [name, role] :
       {std::pair{"boss", "admin"}, {"clerk", "staff"}, {"temp", "staff"}}) {
    old_office.store->create_user(name, name, role,
                                  json{{"salt", "s"}, {"hash", "old"}, {"iterations", 1}});
  }
  ASSERT_TRUE(old_office.sync.run_cycle());
  std::vector<std::unique_ptr<Installation>> stores;
  for (const char* code : {"S1", "S2", "S3"}) {
    stores.push_back(std::make_unique<Installation>(root(), code, hub_->url(), "store", code));
    ASSERT_TRUE(stores.back()->sync.run_cycle()) << code;
    ASSERT_EQ(stores.back()->store->count_users(), 3) << code;
  }
  const json handed = old_office.sync.hand_over("new-office", "", "manager", "old-office");
  ASSERT_TRUE(handed["ok"]) << handed;
  Installation new_office(root(), "new-office", hub_->url(), "manager", "");
  ASSERT_TRUE(new_office.sync.register_now(false, handed["claim_code"])["ok"]);
  new_office.issue_before_records_are_back();
  ASSERT_TRUE(new_office.sync.run_cycle());
  new_office.sync.apply_flags(json());
  const auto id_of = [&](const char* name) {
    return new_office.store->get_user_by_username(name)["id"].get<int64_t>();
  };
  ASSERT_EQ(new_office.store->update_user(id_of("clerk"), {.is_active = false}),
            services::StorageService::UserWrite::changed);
  ASSERT_TRUE(new_office.store->set_user_password_record(
      id_of("boss"), json{{"salt", "s"}, {"hash", "new"}, {"iterations", 1}}));
  ASSERT_EQ(new_office.store->delete_user(id_of("temp")),
            services::StorageService::UserWrite::changed);
  ASSERT_TRUE(new_office.sync.run_cycle());
  EXPECT_EQ(new_office.sync.get_status()["last_error"], "");
  for (const auto& store : stores) {
    ASSERT_TRUE(store->sync.run_cycle());
    const json s = store->sync.get_status();
    EXPECT_EQ(s["last_error"], "") << store->folder;
    EXPECT_EQ(s["last_result"]["pulled"]["rejected"], 0) << store->folder;
    const json users = utils::sqlite::Connection::open(store->store->db_path())
                           .execute(
                               "SELECT username, is_active, pw_hash, origin_device_id FROM "
                               "app_users ORDER BY username")
                           .rows;
    EXPECT_EQ(users, json::array({json::array({"boss", 1, "new", "new-office"}),
                                  json::array({"clerk", 0, "old", "new-office"})}))
        << store->folder;
  }
}

// A pulled row that a store refuses is named in the status at every cycle, not passed over in
// silence, and offered again: once the store's own "admin" is gone, the head office's "ADMIN"
// is taken and the status is clear.
TEST_F(HubSyncCycleTest, APulledRowRefusedShowsInTheStatus) {
  const int64_t own = store_->create_user("admin", "Own admin", "admin", nullptr);
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  hub_->core.push(
      "default", {"boss", boss["device_secret"]},
      json{{"records",
            {{{"table", "app_users"},
              {"sync_uid", "boss-admin"},
              {"payload",
               {{"username", "ADMIN"}, {"display_name", "Head office"}, {"role", "admin"}}}}}}});
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(sync_->run_cycle());
    EXPECT_EQ(status()["last_error"], "pulled rejected 1: app_users/boss-admin") << cycle;
  }
  ASSERT_EQ(store_->delete_user(own), services::StorageService::UserWrite::changed);
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["last_error"], "");
  EXPECT_EQ(store_->get_user_by_username("ADMIN")["role"], "admin");
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["last_error"], "");
}

// A new installation issued two invoices of B44444444 of its own before it took store S4 over,
// whose S-000001..S-000003 on the hub are of the same NIF: in series S their numbers collide, in
// series T the recovery would give the NIF a second chain. Either way the claim's first pull
// stops before anything of its page is applied or any own row is sent, says which at every
// cycle until it is sorted out, and the installation's own chain still verifies.
TEST_F(HubSyncCycleTest, ARecoveryThatCollidesOrForksStopsAndSaysWhy) {
  struct Case {
    const char* series;
    const char* stop;
    const char* beside;
  };
  for (const Case& c : {Case{"S", "number_collision", "with the number of an invoice"},
                        Case{"T", "chain_fork", "from T 000001"}}) {
    SCOPED_TRACE(c.series);
    const std::filesystem::path at = root() / c.series;
    LocalHub hub(at / "hub");
    {
      Installation old_pc(at, "old-pc", hub.url(), "store", "S4");
      old_pc.sync.apply_flags(json());
      ASSERT_TRUE(old_pc.issue(3));
      ASSERT_TRUE(old_pc.sync.run_cycle());
    }
    const json boss =
        hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
    const json handed = hub.core.hand_over("default", {"boss", boss["device_secret"]},
                                           json{{"device_id", "new-pc"}, {"store_code", "S4"}});
    const int64_t at_hub = hub.core.stats("default")["records"];
    services::hub_sync::clear_flags();
    Installation new_pc(at, "new-pc", hub.url(), "store", "S4");
    ASSERT_TRUE(new_pc.issue(2, c.series));
    new_pc.sync.apply_flags(json());
    ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
    new_pc.issue_before_records_are_back();
    // As the bridge does after a first enrolment.
    new_pc.store->enqueue_all_local_rows("S4");
    const int64_t queued = new_pc.sync.get_status()["pending"];
    for (int cycle = 0; cycle < 2; ++cycle) {
      EXPECT_FALSE(new_pc.sync.run_cycle()) << cycle;
      const json s = new_pc.sync.get_status();
      const std::string error = s["last_error"];
      EXPECT_EQ(error.rfind(
                    std::string(c.stop) + ": invoice 000001 of series S of B44444444 (store S4", 0),
                0u)
          << error;
      EXPECT_NE(error.find(c.beside), std::string::npos) << error;
      EXPECT_EQ(s["cursor"], 0) << cycle;
      EXPECT_EQ(s["pending"], queued) << cycle;
      EXPECT_EQ(new_pc.own_invoices().size(), 2u) << cycle;
      EXPECT_EQ(hub.core.stats("default")["records"], at_hub) << cycle;
      EXPECT_NE(s["chain_stopped"], "") << cycle;
    }
    // Stopped, it issues none of the store's numbers.
    new_pc.sync.apply_flags(json());
    EXPECT_FALSE(new_pc.issue(1, c.series));
    EXPECT_EQ(new_pc.own_invoices().size(), 2u);
    EXPECT_TRUE(services::InvoiceService(new_pc.store, new_pc.folder / "invoices")
                    .verify_chain_integrity("B44444444"));
  }
}

// Store A1's device is moved to store code A7 by a hand-over: a later change of a row it filed
// under A1 is refused under the old code, said in the status, and goes out under A7 at the next
// cycle, where the head office sees it.
TEST_F(HubSyncCycleTest, AChangeAfterAStoreCodeMoveFollowsTheMove) {
  const int64_t id = store_->save_spending(json{{"concept", "filed under A1"}});
  ASSERT_TRUE(sync_->run_cycle());
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const json handed = hub_->core.hand_over("default", {"boss", boss["device_secret"]},
                                           json{{"device_id", "dev-a"}, {"store_code", "A7"}});
  config_->update_hub_settings([](json& s) { s["store_code"] = "A7"; });
  ASSERT_TRUE(sync_->register_now(false, handed["claim_code"])["ok"]);
  sync_->apply_flags(json());
  store_->update_spending_status(id, "paid");
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["last_error"], "foreign_store 1: queued again under store A7");
  EXPECT_EQ(status()["pending"], 1);
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["last_error"], "");
  EXPECT_EQ(status()["pending"], 0);
  const json pulled = hub_->core.pull("default", {"boss", boss["device_secret"]}, 0, "all", json());
  ASSERT_EQ(pulled["records"].size(), 1u);
  EXPECT_EQ(pulled["records"][0]["store_id"], "A7");
  EXPECT_EQ(pulled["records"][0]["payload"]["status"], "paid");
}

// The old computer of store S5 issued S-000004 and S-000005 and changed a spending offline; the
// new one took S5 over, recovered S-000001..3 and issued its own S-000004. At its next contact
// the old computer sends what it holds: S-000004 is refused by name, S-000005 (which follows the
// old S-000004) and the change of the spending the new computer holds now too, and the old
// computer learns it is retired and issues nothing more.
TEST_F(HubSyncCycleTest, ARetiredComputerSendsWhatItHoldsAndIssuesNoMore) {
  Installation old_pc(root(), "old-pc", hub_->url(), "store", "S5");
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(3));
  const int64_t spending = old_pc.store->save_spending(json{{"concept", "before the move"}});
  ASSERT_TRUE(old_pc.sync.run_cycle());
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const DeviceCredentials head_office{"boss", boss["device_secret"]};
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(2));
  ASSERT_TRUE(old_pc.store->update_spending_status(spending, "paid"));

  const json handed = hub_->core.hand_over("default", head_office,
                                           json{{"device_id", "new-pc"}, {"store_code", "S5"}});
  Installation new_pc(root(), "new-pc", hub_->url(), "store", "S5");
  ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
  new_pc.issue_before_records_are_back();
  ASSERT_TRUE(new_pc.sync.run_cycle());
  new_pc.sync.apply_flags(json());
  ASSERT_TRUE(new_pc.issue(1, "S", 99.0));
  ASSERT_TRUE(new_pc.sync.run_cycle());

  EXPECT_FALSE(old_pc.sync.run_cycle());
  json s = old_pc.sync.get_status();
  const std::string error = s["last_error"];
  EXPECT_EQ(error.rfind("device_retired: device old-pc was replaced by device new-pc", 0), 0u)
      << error;
  EXPECT_NE(error.find("number_taken invoices/B44444444|S|000004"), std::string::npos) << error;
  EXPECT_NE(error.find("chain_continued invoices/B44444444|S|000005"), std::string::npos) << error;
  EXPECT_NE(error.find("record_taken_over spendings/"), std::string::npos) << error;
  EXPECT_NE(s["retired"], "");
  EXPECT_EQ(s["pending"], 0);
  old_pc.sync.apply_flags(json());
  EXPECT_FALSE(old_pc.issue(1));
  // Asked again, it is told the same, and sends nothing twice.
  EXPECT_FALSE(old_pc.sync.run_cycle());
  EXPECT_EQ(old_pc.sync.get_status()["last_error"].get<std::string>().rfind("device_retired: ", 0),
            0u);
  const json numbers = hub_->core.pull("default", head_office, 0, "all", json())["records"];
  std::vector<std::string> keys;
  for (const json& rec : numbers) {
    if (rec["table"] == "invoices") keys.push_back(rec["doc_key"]);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"B44444444|S|000001", "B44444444|S|000002",
                                            "B44444444|S|000003", "B44444444|S|000004"}));
  EXPECT_TRUE(services::InvoiceService(new_pc.store, new_pc.folder / "invoices")
                  .verify_chain_integrity("B44444444"));
  // The new computer is told which of the old one's invoices the hub refused, and keeps them.
  ASSERT_TRUE(new_pc.sync.run_cycle());
  s = new_pc.sync.get_status();
  const json named = json::array({"number_taken invoices/B44444444|S|000004 of device old-pc",
                                  "chain_continued invoices/B44444444|S|000005 of device old-pc"});
  EXPECT_EQ(s["refused_deliveries"], named);
  EXPECT_EQ(s["last_error"], "refused from the device this one replaced: " +
                                 named[0].get<std::string>() + ", " + named[1].get<std::string>());
  ASSERT_TRUE(new_pc.sync.run_cycle());
  EXPECT_EQ(new_pc.sync.get_status()["refused_deliveries"], named);
}

// A number the retired computer delivers before the new one has pulled its records comes to the
// new one as its own, and its next invoice follows it.
TEST_F(HubSyncCycleTest, ARetiredComputersUnsentInvoiceReachesItsSuccessor) {
  Installation old_pc(root(), "old-pc", hub_->url(), "store", "S6");
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(2));
  ASSERT_TRUE(old_pc.sync.run_cycle());
  old_pc.sync.apply_flags(json());
  ASSERT_TRUE(old_pc.issue(1));
  const json boss =
      hub_->core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const json handed = hub_->core.hand_over("default", {"boss", boss["device_secret"]},
                                           json{{"device_id", "new-pc"}, {"store_code", "S6"}});
  Installation new_pc(root(), "new-pc", hub_->url(), "store", "S6");
  ASSERT_TRUE(new_pc.sync.register_now(false, handed["claim_code"])["ok"]);
  new_pc.issue_before_records_are_back();
  EXPECT_FALSE(old_pc.sync.run_cycle());
  EXPECT_EQ(old_pc.sync.get_status()["last_result"]["pushed"]["accepted"], 1);
  ASSERT_TRUE(new_pc.sync.run_cycle());
  new_pc.sync.apply_flags(json());
  ASSERT_TRUE(new_pc.issue(1));
  const json own = new_pc.own_invoices();
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[2], old_pc.own_invoices()[2]);
  EXPECT_EQ(own[3][0], "000004");
  EXPECT_TRUE(services::InvoiceService(new_pc.store, new_pc.folder / "invoices")
                  .verify_chain_integrity("B44444444"));
}

// The only manager cannot hand its place over to a store, by its own device or by a store code
// it holds; handed over as a manager, it can. No manager can then be had with the token alone.
TEST_F(HubSyncCycleTest, TheLastManagerIsNeverHandedAway) {
  const json boss = hub_->core.register_device(
      "default", json{{"device_id", "boss"}, {"role", "manager"}, {"store_code", "HQ"}});
  const DeviceCredentials head_office{"boss", boss["device_secret"]};
  for (const json& body : {json{{"device_id", "boss"}, {"role", "store"}, {"store_code", "S9"}},
                           json{{"device_id", "other"}, {"role", "store"}, {"store_code", "HQ"}}}) {
    try {
      hub_->core.hand_over("default", head_office, body);
      ADD_FAILURE() << body;
    } catch (const HubError& error) {
      EXPECT_EQ(std::pair(error.status, error.reason), std::pair(409, std::string("last_manager")))
          << body;
    }
  }
  // Two managers each hand themselves over to a store: the second claim would leave none.
  const json second = hub_->core.hand_over("default", head_office,
                                           json{{"device_id", "second"}, {"role", "manager"}});
  const json second_in = hub_->core.register_device(
      "default",
      json{{"device_id", "second"}, {"role", "manager"}, {"claim_code", second["claim_code"]}});
  const json first_out = hub_->core.hand_over(
      "default", head_office, json{{"device_id", "boss"}, {"role", "store"}, {"store_code", "S8"}});
  const json second_out =
      hub_->core.hand_over("default", {"second", second_in["device_secret"]},
                           json{{"device_id", "second"}, {"role", "store"}, {"store_code", "S9"}});
  hub_->core.register_device("default",
                             json{{"device_id", "boss"},
                                  {"role", "store"},
                                  {"store_code", "S8"},
                                  {"claim_code", first_out["claim_code"]}},
                             head_office);
  try {
    hub_->core.register_device("default",
                               json{{"device_id", "second"},
                                    {"role", "store"},
                                    {"store_code", "S9"},
                                    {"claim_code", second_out["claim_code"]}},
                               {"second", second_in["device_secret"]});
    ADD_FAILURE() << "the last manager's claim";
  } catch (const HubError& error) {
    EXPECT_EQ(error.reason, "last_manager");
  }
  try {
    hub_->core.register_device("default", json{{"device_id", "rogue"}, {"role", "manager"}});
    ADD_FAILURE() << "a manager from the token alone";
  } catch (const HubError& error) {
    EXPECT_EQ(error.reason, "manager_needs_manager");
  }
  // The manager's place handed over as a manager passes.
  const json moved = hub_->core.hand_over(
      "default", {"second", second_in["device_secret"]},
      json{{"device_id", "third"}, {"role", "manager"}, {"replaces", "second"}});
  EXPECT_TRUE(moved["ok"]);
}

// Two hand-overs name the same device to replace: the first claim retires it, the second is
// refused 409 bad_replaces, and the first claimant keeps its place and pushes on.
TEST_F(HubSyncCycleTest, ASecondClaimOfOneReplacedDeviceIsRefused) {
  Installation old_office(root(), "old-office", hub_->url(), "manager", "");
  ASSERT_TRUE(old_office.sync.run_cycle());
  const json to_first = old_office.sync.hand_over("first", "", "manager", "old-office");
  const json to_second = old_office.sync.hand_over("second", "", "manager", "old-office");
  ASSERT_TRUE(to_first["ok"] && to_second["ok"]);
  Installation first(root(), "first", hub_->url(), "manager", "");
  Installation second(root(), "second", hub_->url(), "manager", "");
  ASSERT_TRUE(first.sync.register_now(false, to_first["claim_code"])["ok"]);
  first.issue_before_records_are_back();
  const json refused = second.sync.register_now(false, to_second["claim_code"]);
  EXPECT_EQ(refused["reason"], "bad_replaces") << refused;
  EXPECT_NE(refused["error"].get<std::string>().find("was retired already"), std::string::npos);
  first.sync.apply_flags(json());
  first.store->save_spending(json{{"concept", "after the move"}});
  ASSERT_TRUE(first.sync.run_cycle());
  EXPECT_EQ(first.sync.get_status()["last_result"]["pushed"]["accepted"], 1);
  const json page = first.sync.get_devices();
  std::vector<std::string> roster;
  for (const json& device : page["devices"]) roster.push_back(device["device_id"]);
  EXPECT_EQ(roster, std::vector<std::string>{"first"}) << page;
}

// An invoice annulled at a store reaches the hub as its next version, with its cancellation
// record beside it, and the head office then holds and counts what the store holds and counts.
TEST_F(HubSyncCycleTest, AnAnnulmentReachesTheHeadOfficeWithItsCancellationRecord) {
  Installation shop(root(), "shop", hub_->url(), "store", "S1");
  Installation office(root(), "office", hub_->url(), "manager", "");
  // The flags are the process's: each installation writes under its own.
  shop.sync.apply_flags(json());
  ASSERT_TRUE(shop.issue(3));
  ASSERT_TRUE(shop.sync.run_cycle());
  ASSERT_TRUE(office.sync.run_cycle());
  const auto figures = [](Installation& at) {
    return at.store->get_statistics(std::nullopt, std::nullopt, "S1");
  };
  const json issued = figures(shop);
  EXPECT_EQ(figures(office), issued);

  shop.sync.apply_flags(json());
  ASSERT_TRUE(shop.annul("000002"));
  ASSERT_TRUE(shop.sync.run_cycle());
  EXPECT_EQ(shop.sync.get_status()["pending"], 0);
  ASSERT_TRUE(office.sync.run_cycle());

  const DeviceCredentials head_office{"office", office.config.get_hub_settings()["device_secret"]};
  json at_hub = json::array();
  const json pulled = hub_->core.pull("default", head_office, 0, "all", json());
  for (const json& rec : pulled["records"]) {
    if (rec["table"] != "invoices") continue;
    const json& payload = rec["payload"];
    at_hub.push_back(json::array(
        {payload["invoice_number"], payload["invoice_type"], payload["annulled"], rec["version"]}));
  }
  std::sort(at_hub.begin(), at_hub.end());
  EXPECT_EQ(at_hub, json::parse(R"([["000001", "F1", 0, 1], ["000002", "ANUL", 0, 1],
                                    ["000002", "F1", 1, 2], ["000003", "F1", 0, 1]])"))
      << pulled;
  const json held = shop.store_invoices();
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(office.store_invoices(), held);
  const json counted = figures(shop);
  EXPECT_EQ(counted["count"], 2);
  EXPECT_LT(counted["total"].get<double>(), issued["total"].get<double>());
  EXPECT_EQ(figures(office), counted);
}

TEST_F(HubSyncCycleTest, CursorStartsOverOnAnotherHubAndAfterPurge) {
  const auto seed = [](LocalHub& hub, int n) {
    const json m =
        hub.core.register_device("default", json{{"device_id", "dev-m"}, {"role", "manager"}});
    json records = json::array();
    for (int i = 0; i < n; ++i) {
      records.push_back({{"table", "spendings"},
                         {"sync_uid", "m" + std::to_string(i)},
                         {"store_id", "A1"},
                         {"payload", {{"concept", "from m"}}}});
    }
    hub.core.push("default", {"dev-m", m["device_secret"]}, json{{"records", records}});
    return m["device_secret"].get<std::string>();
  };
  // The store joins each hub before the head office files records under its code there.
  ASSERT_TRUE(sync_->register_now(false)["ok"]);
  seed(*hub_, 3);
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["cursor"], 3);
  EXPECT_EQ(status()["mirrored"]["spendings"], 3);

  // The purge empties the mirrors and the cursor together: the next cycle fetches them again.
  EXPECT_TRUE(sync_->disable(true)["ok"]);
  EXPECT_EQ(status()["mirrored"]["spendings"], 0);
  use_hub(hub_->url());
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["mirrored"]["spendings"], 3);

  // A second hub whose numbers are below our cursor: the cursor was taken elsewhere.
  LocalHub other(root() / "hub2");
  use_hub(other.url());
  // As the bridge does after saving new hub settings.
  ASSERT_TRUE(sync_->register_now(false)["ok"]);
  const std::string other_secret = seed(other, 2);
  other.core.push(
      "default", {"dev-m", other_secret},
      json{{"records", {{{"table", "spendings"}, {"sync_uid", "n1"}, {"store_id", "A1"}}}}});
  ASSERT_TRUE(sync_->run_cycle());
  EXPECT_EQ(status()["cursor"], 3);
  EXPECT_EQ(status()["mirrored"]["spendings"], 4);
}

TEST_F(HubSyncCycleTest, ProbeAndInactiveService) {
  json probe = sync_->test_connection(hub_->url(), "custom", TOKEN);
  EXPECT_TRUE(probe["ok"]);
  EXPECT_FALSE(probe["registered"]);
  EXPECT_EQ(probe["mode"], "standalone");
  probe = sync_->test_connection(hub_->url(), "custom", "wrong-token");
  EXPECT_EQ(probe["reason"], "unauthorized");
  EXPECT_EQ(sync_->test_connection("http://127.0.0.1:1", "custom", TOKEN)["reason"], "unreachable");
  sync_->disable(false);
  EXPECT_EQ(sync_->sync_now()["reason"], "hub_disabled");
  EXPECT_FALSE(sync_->run_cycle());
  EXPECT_EQ(config_->get_hub_settings()["url"], hub_->url());
}

// 100 spendings of about 2 KB, one first page of 256 KiB, behind a front that times out pages
// above a limit: the pages are halved after each 408 until one gets through, and stay that size
// for the next cycle; when not even the smallest page gets through the cycle fails and the
// outbox keeps everything.
TEST_F(HubSyncCycleTest, PushPagesShrinkAfterA408) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool synced;
    int timeouts;
  };
  const Case cases[] = {
      {"a page of 32 KiB gets through", 40000, true, 3},
      {"nothing gets through", 1000, false, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = "c" + std::to_string(++n);
    DeadlineFront front(hub_->port, c.limit);
    config_->update_hub_settings([&](json& s) {
      s["url"] = front.url();
      s["store_code"] = code;
      s.erase("device_secret");
    });
    const auto store =
        std::make_shared<services::StorageService>((root() / code / "invoices.db").string());
    services::HubSyncService sync(store, *config_, nullptr, "dev-" + code);
    sync.apply_flags(json());
    for (int i = 0; i < 100; ++i) store->save_spending(json{{"concept", std::string(2000, 'x')}});
    EXPECT_EQ(sync.run_cycle(), c.synced);
    const json s = sync.get_status();
    EXPECT_EQ(front.timeouts(), c.timeouts);
    EXPECT_EQ(s["pending"], c.synced ? 0 : 100);
    if (!c.synced) {
      EXPECT_EQ(s["last_error"], "request_timeout");
      continue;
    }
    EXPECT_LE(front.largest_push(), 32768u + 64);
    for (int i = 0; i < 20; ++i) store->save_spending(json{{"concept", std::string(2000, 'y')}});
    EXPECT_TRUE(sync.run_cycle());
    EXPECT_EQ(front.timeouts(), c.timeouts);
    EXPECT_EQ(sync.get_status()["pending"], 0);
  }
}

// Callers holding settings read before the device had a secret (the save that joins the hub
// and the loop's first cycle) get the one secret the first of them made, so the second
// registration is not refused as another device's.
TEST_F(HubSyncCycleTest, CallersWithOlderSettingsShareOneDeviceSecret) {
  const json before = config_->get_hub_settings();
  ASSERT_EQ(before.value("device_secret", ""), "");
  const std::string first = sync_->client(before)->device_secret();
  EXPECT_EQ(sync_->client(before)->device_secret(), first);
  EXPECT_EQ(config_->get_hub_settings()["device_secret"], first);
  EXPECT_TRUE(sync_->run_cycle());
  EXPECT_EQ(sync_->client(before)->device_secret(), first);
}

// An HTTPS front (a test CA) before the plain hub: trusted through the given roots, and an
// untrusted certificate is unreachable, never retried in clear.
TEST_F(HubSyncCycleTest, TlsFrontIsVerified) {
  qv::testing::HttpsServer front("Hub Front CA", root() / "front-ca.pem");
  const int port = hub_->port;
  front.routes().Get(".*", [port](const httplib::Request& req, httplib::Response& res) {
    httplib::Client hub("127.0.0.1", port);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "X-Device-Id"}) {
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    }
    const auto answer = hub.Get(req.path, headers);
    res.status = answer ? answer->status : 502;
    res.set_content(answer ? answer->body : "", "application/json");
  });
  front.start();
  services::HubSyncService trusting(store_, *config_, nullptr, "dev-a", "",
                                    front.ca_bundle().string());
  const json probe = trusting.test_connection(front.base_url(), "custom", TOKEN);
  EXPECT_TRUE(probe["ok"]) << probe.dump();
  EXPECT_EQ(probe["service"], "quorvanta-hub");
  EXPECT_EQ(sync_->test_connection(front.base_url(), "custom", TOKEN)["reason"], "unreachable");
}

// A cycle asked by hand waits its turn while the loop's cycle runs: its stop ends the wait at
// once, the loop's cycle still in its request; unstopped, it runs once the loop's cycle ended.
TEST_F(HubSyncCycleTest, AStopEndsTheWaitOfACycleAskedByHand) {
  for (const bool stopped : {true, false}) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    // The first request, the loop's, is held until the test releases it.
    qv::testing::HubFront front(hub_->port, [&](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mutex);
      if (!held) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      return false;
    });
    const auto release = [&] {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    };
    use_hub(front.url());
    ASSERT_TRUE(sync_->start());
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return held; });
    }
    std::stop_source stopping;
    json answer;
    std::thread by_hand([&] { answer = sync_->sync_now(stopping.get_token()); });
    if (stopped) {
      stopping.request_stop();
      by_hand.join();
      release();
    } else {
      release();
      by_hand.join();
    }
    sync_->stop();
    EXPECT_EQ(answer["ok"], !stopped) << answer;
    EXPECT_EQ(answer.value("reason", ""), stopped ? "stopped" : "") << answer;
  }
}

}  // namespace
}  // namespace qv::hub
