// The hosted router: tenants named by the host stay apart on one core; the framework's own
// refusals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <thread>

#include "hub_server/core.h"
#include "hub_server/hub_routes.h"
#include "support/test_env.h"

namespace qv::hub {
namespace {

// Runs the hub's router on a real HTTP server over loopback, with one core and one database file
// behind two tenants, and checks that devices, records, secrets and claim codes of one tenant mean
// nothing in the other. The bearer token alone picks the tenant, and requests go out as device d1
// with the secret kept for that token. Registration has to come first, because its answer supplies
// the secret that later calls send. Steps that need the manager d2 use their own client or go
// straight to the core.
class HubRoutesTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    core_ = std::make_unique<HubCore>((root() / "hub.db").string(), "cloud");
    build_hub_router(
        server_,
        [](const httplib::Request& req) {
          const std::string auth = req.get_header_value("Authorization");
          TenantDecision decision;
          if (auth == "Bearer one") decision.tenant = "tenant-one";
          if (auth == "Bearer two") decision.tenant = "tenant-two";
          // Any other token leaves the decision as constructed, with no tenant set, which the test
          // uses as "nobody".
          return decision;
        },
        *core_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so port_ is already known here. Listening blocks
    // until stop(), hence the separate thread and the wait for it to be running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    // The join must follow stop(), which ends the listening loop; destroying a thread that is
    // still joinable would terminate the program.
    thread_.join();
    IsolatedTest::TearDown();
  }
  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const std::string& tenant, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    // The spaces around d1 are deliberate: the calls must still be matched to the device
    // registered as "d1".
    httplib::Headers headers = {{"Authorization", "Bearer " + tenant},
                                {"X-Device-Id", " d1 "},
                                {"X-Device-Secret", secrets_[tenant]}};
    const auto res = method == "GET" ? client.Get(path, headers)
                                     : client.Post(path, headers, body, "application/json");
    // Status 0 with a null body means that no HTTP answer arrived.
    if (!res) return {0, nullptr};
    // Parsing without exceptions lets a body that is not JSON still return its status.
    json answer = json::parse(res->body, nullptr, false);
    // The secret d1 was handed in each tenant.
    if (path == "/v1/hub/register" && answer.is_object() && answer.contains("device_secret") &&
        body.find("\"d1\"") != std::string::npos) {
      secrets_[tenant] = answer["device_secret"];
    }
    return {res->status, answer};
  }

  std::map<std::string, std::string> secrets_;

  // Declared before server_, so it is destroyed after the server whose routes were given a
  // reference to it.
  std::unique_ptr<HubCore> core_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HubRoutesTest, TenantsStayApart) {
  const std::string reg = R"({"device_id": "d1", "role": "store", "store_code": "A1"})";
  EXPECT_EQ(call("POST", "/v1/hub/register", "one", reg).first, 200);
  // The same device and store code in the other tenant is no conflict.
  EXPECT_EQ(call("POST", "/v1/hub/register", "two", reg).first, 200);
  const auto d2 =
      call("POST", "/v1/hub/register", "two", R"({"device_id": "d2", "role": "manager"})");
  EXPECT_EQ(d2.first, 200);
  EXPECT_EQ(call("POST", "/v1/hub/push", "one",
                 R"({"records": [{"table": "invoices", "sync_uid": "u1", "store_id": "A1"}]})")
                .second["accepted"],
            json::array({"u1"}));
  // call() would speak as d1, so the manager d2 pulls with its own headers.
  httplib::Client client("127.0.0.1", port_);
  const auto other = client.Get("/v1/hub/pull", {{"Authorization", "Bearer two"},
                                                 {"X-Device-Id", "d2"},
                                                 {"X-Device-Secret", d2.second["device_secret"]}});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200) << other->body;
  EXPECT_TRUE(json::parse(other->body)["records"].empty());
  EXPECT_EQ(core_->stats("tenant-one")["records"], 1);
  EXPECT_EQ(core_->stats("tenant-two")["records"], 0);

  EXPECT_EQ(call("GET", "/v1/hub/health", "nobody").second["mode"], "cloud");
  EXPECT_EQ(call("GET", "/v1/hub/devices", "nobody").first, 401);
  EXPECT_EQ(call("POST", "/v1/hub/register", "one", "{").second["detail"], "bad_json");
  // "[1]" is valid JSON but no object, so it gets past the parser and fails on the missing device
  // id.
  EXPECT_EQ(call("POST", "/v1/hub/register", "one", "[1]").second["error"], "device_id_required");
  EXPECT_EQ(call("GET", "/v1/hub/pull?since=x", "one").first, 422);
  EXPECT_EQ(call("GET", "/v1/hub/devices?limit=x", "one").first, 422);
  EXPECT_EQ(call("POST", "/v1/hub/handover", "one", R"({"device_id": "x", "store_code": "A1"})")
                .second["error"],
            "manager_only");
  // A claim code belongs to the tenant whose manager handed over.
  const auto handed = call("POST", "/v1/hub/handover", "two",
                           R"({"device_id": "d2", "role": "store", "store_code": "A1"})");
  ASSERT_EQ(handed.first, 403);  // d1 of tenant two is a store
  const json to_d3 = core_->hand_over("tenant-two", {"d2", d2.second["device_secret"]},
                                      {{"device_id", "d3"}, {"store_code", "C3"}});
  const json claim = {{"device_id", "d3"},
                      {"role", "store"},
                      {"store_code", "C3"},
                      {"claim_code", to_d3["claim_code"]}};
  // The wrong tenant tries first; the code must survive that refusal for the next call to pass.
  EXPECT_EQ(call("POST", "/v1/hub/register", "one", claim.dump()).second["error"],
            "bad_claim_code");
  EXPECT_EQ(call("POST", "/v1/hub/register", "two", claim.dump()).first, 200);
  // d1 of tenant one does not answer with its secret of tenant two.
  secrets_["one"] = secrets_["two"];
  EXPECT_EQ(call("GET", "/v1/hub/devices", "one").second["error"], "bad_device_secret");
}

}  // namespace
}  // namespace qv::hub
