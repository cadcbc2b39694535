#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/hub_front.h"
#include "support/local_hub.h"

namespace qv::api {
namespace {

constexpr const char* TOKEN = "hub-token-123";

class HubSettings : public Bridge {
 protected:
  json save(const json& payload) { return call("save_hub_settings", {payload}); }
  json stored() { return api->secure_config().get_hub_settings(); }
};

TEST_F(HubSettings, RefusalsSaveNothing) {
  const json before = stored();
  struct Case {
    json payload;
    std::string reason;
  };
  const std::string url = "https://hub.example";
  const std::vector<Case> cases = {
      {{{"role", " store"}}, "invalid_role"},
      {{{"role", "boss"}}, "invalid_role"},
      {{{"role", "store"}, {"token_mode", "Custom"}}, "invalid_token_mode"},
      {{{"role", "store"}, {"url", "ftp://hub.example"}, {"store_code", "A1"}}, "invalid_url"},
      {{{"role", "store"}, {"url", "HTTPS://hub.example"}, {"store_code", "A1"}}, "invalid_url"},
      {{{"role", "store"}, {"url", "https://"}, {"store_code", "A1"}}, "invalid_url"},
      {{{"role", "store"},
        {"url", url},
        {"token_mode", "custom"},
        {"token", "1234567"},
        {"store_code", "A1"}},
       "invalid_token"},
      {{{"role", "store"}, {"url", url}, {"store_code", std::string(17, 'A')}},
       "invalid_store_code"},
      {{{"role", "store"}, {"url", url}, {"store_code", "a.b"}}, "invalid_store_code"},
      {{{"role", "store"}, {"url", url}, {"store_code", "Ñ1"}}, "invalid_store_code"},
      {{{"role", "manager"}, {"url", url}, {"store_code", "a.b"}}, "invalid_store_code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save(c.payload), (json{{"ok", false}, {"reason", c.reason}})) << c.payload;
  }
  EXPECT_EQ(stored(), before);
  // With the role off nothing is checked and the values are kept as typed.
  const json off = save({{"url", "ftp://x//"}, {"store_code", " b2 "}, {"token_mode", ""}});
  ASSERT_EQ(off["ok"], true) << off;
  EXPECT_EQ(stored()["url"], "ftp://x");
  EXPECT_EQ(stored()["store_code"], "B2");
  EXPECT_EQ(stored()["token_mode"], "cloud_account");
}

TEST_F(HubSettings, JoiningAHubRegistersBackfillsAndLeavingPurgesMirrors) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  // The spending is saved for the active issuer.
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"name", "Emisora"}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}})
                  .ok);
  api->storage_service().save_spending(json{{"concept", "before joining"}, {"total", 3.5}});
  const json joined = save({{"role", "Store"},
                            {"url", hub.url() + "//"},
                            {"token_mode", "custom"},
                            {"token", TOKEN},
                            {"store_code", " a1 "},
                            {"store_name", " Tienda "}});
  ASSERT_EQ(joined["ok"], true) << joined;
  EXPECT_EQ(joined["register"]["ok"], true) << joined;
  EXPECT_EQ(joined["enqueued"]["spendings"], 1) << joined;
  EXPECT_EQ(joined["settings"]["role"], "store");
  EXPECT_EQ(joined["settings"]["store_code"], "A1");
  EXPECT_EQ(joined["settings"]["store_name"], "Tienda");
  EXPECT_EQ(joined["settings"]["url"], hub.url());
  EXPECT_EQ(joined["settings"]["has_token"], true);
  EXPECT_FALSE(joined["settings"].contains("token"));
  EXPECT_EQ(stored()["token"], TOKEN);

  const json read = call("get_hub_settings");
  EXPECT_FALSE(read["settings"].contains("token"));
  EXPECT_EQ(read.dump().find(TOKEN), std::string::npos);
  EXPECT_EQ(call("hub_sync_now")["ok"], true);
  const json status = call("get_hub_status");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["pending"], 0) << status;
  EXPECT_EQ(hub.core.stats("default")["records"], 1);

  // Only the name changes: no second backfill; the stored token stays.
  const json renamed = save({{"store_name", "Tienda 2"}});
  ASSERT_EQ(renamed["ok"], true) << renamed;
  EXPECT_FALSE(renamed.contains("enqueued")) << renamed;
  EXPECT_EQ(stored()["token"], TOKEN);
  const json probe = call("test_hub_connection", {json{{"url", hub.url()}}});
  EXPECT_EQ(probe["ok"], true) << probe;
  EXPECT_EQ(probe["registered"], true);
  const json stores = call("get_hub_stores");
  EXPECT_EQ(stores["own_code"], "A1");
  EXPECT_EQ(stores["role"], "store");

  // A row that came from another store goes with a purge.
  utils::sqlite::Connection conn = api->storage_service().get_connection();
  conn.execute(
      "INSERT INTO spendings (concept, total, sync_uid, origin_device_id, store_id) VALUES "
      "('mirror', 1, 'u-other', 'dev-other', 'B2')");
  conn.commit();
  const json left = call("disable_hub", {true});
  ASSERT_EQ(left["ok"], true) << left;
  EXPECT_EQ(left["purged"]["spendings"], 1) << left;
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM spendings WHERE origin_device_id != ''"), 0);
  EXPECT_EQ(stored()["role"], "off");
  EXPECT_EQ(stored()["enabled"], false);
}

// The shutdown, asked from inside a request of a cycle asked by hand, ends that cycle at its next
// step: no later batch is sent and no later page fetched, the answer says it stopped and what
// went out is whole (what the hub did not answer for stays queued). Unstopped, the cycle sends
// every batch and fetches every page the hub says follow (here it always says more follow).
TEST_F(HubSettings, TheShutdownEndsACycleAskedByHandAtItsNextStep) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"name", "Emisora"}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}})
                  .ok);
  std::atomic<int> pushes{0};
  std::atomic<int> pulls{0};
  std::string shut_at;  // the path whose first request of a run asks the shutdown
  qv::testing::HubFront front(
      hub.port, {}, [&](const httplib::Request& req, httplib::Response& res) {
        const bool pull = req.path == "/v1/hub/pull";
        if (pull && res.status == 200) {
          json page = json::parse(res.body);
          page["more"] = true;
          res.set_content(page.dump(), "application/json");
        }
        const int seen = pull ? ++pulls : req.path == "/v1/hub/push" ? ++pushes : 0;
        if (seen == 1 && req.path == shut_at) api->shutdown();
      });
  const struct {
    const char* shut_at;
    bool stopped;
  } runs[] = {{"", false}, {"/v1/hub/push", true}, {"/v1/hub/pull", true}};
  bool shut = false;
  for (const auto& run : runs) {
    if (shut) {
      // The next bridge starts no loop of its own: the hub is off until it is pointed again.
      api->secure_config().update_hub_settings([](json& s) { s["enabled"] = false; });
      open(nullptr);
    }
    qv::testing::point_at_hub(api->secure_config(), front.url(), TOKEN, "store", "A1");
    services::hub_sync::apply_flags(api->secure_config().get_hub_settings());
    // Two batches at least.
    for (int i = 0; i < 201; ++i) {
      api->storage_service().save_spending(
          json{{"concept", "gasto " + std::to_string(i)}, {"total", 1}});
    }
    pushes = 0;
    pulls = 0;
    shut_at = run.shut_at;
    const json answer = call("hub_sync_now");
    shut = run.stopped;
    // The spendings still queued (the shutdown's own records join the queue too).
    const std::vector<services::OutboxEntry> left = api->storage_service().get_outbox_batch(1000);
    const auto queued = std::count_if(left.begin(), left.end(), [](const services::OutboxEntry& e) {
      return e.table == "spendings";
    });
    if (!run.stopped) {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_GE(pushes, 2);
      EXPECT_GT(pulls, 1);
      EXPECT_EQ(queued, 0);
      continue;
    }
    EXPECT_EQ(answer["ok"], false) << run.shut_at << answer;
    EXPECT_EQ(answer["reason"], "stopped") << run.shut_at << answer;
    EXPECT_EQ(answer["stopped"], true) << run.shut_at << answer;
    if (shut_at == "/v1/hub/push") {
      EXPECT_EQ(pushes, 1);
      EXPECT_EQ(pulls, 0);
      // The batch not sent waits, and the one sent too when its answer was cut off.
      EXPECT_GE(queued, 1);
    } else {
      EXPECT_EQ(pulls, 1);
      EXPECT_EQ(queued, 0);
    }
    // No failure of the hub is kept for a stop.
    EXPECT_EQ(stored()["last_error"], "") << stored();
  }
  services::hub_sync::clear_flags();
}

// The head office's page: the roster page by page, and a store code handed over to the device a
// store's page named; a store's page cannot hand over.
TEST_F(HubSettings, ManagerPagesTheRosterAndHandsAStoreCodeOver) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  hub.core.register_device("default",
                           json{{"device_id", "old-pc"}, {"role", "store"}, {"store_code", "A1"}});
  const json joined =
      save({{"role", "manager"}, {"url", hub.url()}, {"token_mode", "custom"}, {"token", TOKEN}});
  ASSERT_EQ(joined["register"]["ok"], true) << joined;
  const json page = call("get_hub_devices", {0, 1});
  EXPECT_EQ(page["devices"].size(), 1u) << page;
  EXPECT_EQ(page["devices"][0]["device_id"], "old-pc");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["more"], true);
  EXPECT_EQ(call("get_hub_devices", {1, 1})["more"], false);
  const json handed = call("hand_over_hub_store", {"new-pc", " a1 ", "store"});
  EXPECT_EQ(handed["ok"], true) << handed;
  EXPECT_EQ(handed["handover"]["store_code"], "A1");
  // The page shows the claim code for the people involved to pass on; the roster shows the
  // hand-over open until the new installation uses it.
  const std::string code = handed["claim_code"];
  EXPECT_EQ(code.size(), 39u);
  EXPECT_EQ(call("get_hub_devices", {0, 10})["handovers"][0]["state"], "open");
  const std::string own(40, 'n');
  EXPECT_EQ(hub.core.register_device("default",
                                     json{{"device_id", "new-pc"},
                                          {"role", "store"},
                                          {"store_code", "A1"},
                                          {"claim_code", code}},
                                     {"new-pc", own})["device_secret"],
            own);
  EXPECT_EQ(call("get_hub_devices", {0, 10})["handovers"][0]["state"], "used");

  const json store = save({{"role", "store"}, {"store_code", "B2"}});
  ASSERT_EQ(store["ok"], true) << store;
  EXPECT_EQ(call("hand_over_hub_store", {"new-pc", "A1", "store"})["reason"], "not_manager");
}

// The page of an installation that takes a store over passes the claim code it was given with
// its hub settings; it is never stored with them, nor shown back.
TEST_F(HubSettings, AStorePagePassesTheClaimCodeAtRegistration) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  hub.core.register_device("default",
                           json{{"device_id", "old-pc"}, {"role", "store"}, {"store_code", "A1"}});
  const json boss =
      hub.core.register_device("default", json{{"device_id", "boss"}, {"role", "manager"}});
  const std::string device = call("get_hub_status")["device_id"];
  const std::string code =
      hub.core.hand_over("default", {"boss", boss["device_secret"]},
                         json{{"device_id", device}, {"store_code", "A1"}})["claim_code"];
  const json settings = {{"role", "store"}, {"url", hub.url()},   {"token_mode", "custom"},
                         {"token", TOKEN},  {"store_code", "A1"}, {"claim_code", "ABCD-EFGH"}};
  const json refused = save(settings);
  EXPECT_EQ(refused["register"]["reason"], "bad_claim_code") << refused;
  EXPECT_EQ(refused["register"]["ask_manager"]["store_code"], "A1");
  json with_code = settings;
  with_code["claim_code"] = " " + code + " ";
  const json joined = save(with_code);
  ASSERT_EQ(joined["register"]["ok"], true) << joined;
  EXPECT_EQ(joined.dump().find(code), std::string::npos);
  EXPECT_EQ(stored().dump().find(code), std::string::npos);
  EXPECT_EQ(call("get_hub_settings").dump().find("claim_code"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
