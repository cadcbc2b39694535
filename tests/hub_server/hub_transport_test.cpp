// The hub's HTTP transport against slow, stalled and hostile peers: a store on a slow but
// steady uplink is read to the end while stalled and dribbled bodies are cut off, bodies
// without credentials are refused before they are read, answers nobody reads leave health,
// registrations and a store's push answering, and the client address behind a trusted proxy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "hub_server/standalone.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/local_hub.h"
#include "support/raw_connection.h"
#include "support/test_env.h"
#include "support/throttle_proxy.h"

namespace qv::hub {
namespace {

using qv::testing::RawConnection;
using qv::testing::ThrottleProxy;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "transport-token-1";

class HubTransportTest : public qv::testing::IsolatedTest {
 protected:
  void TearDown() override {
    sync_.reset();
    services::hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }
  // A hub with these transport options, and store A1's sync service pointed at it.
  void start(HubServerOptions options) {
    services::hub_sync::clear_flags();
    hub_ = std::make_unique<qv::testing::LocalHub>(root() / "hub", TOKEN, std::move(options));
    store_ = std::make_shared<services::StorageService>((root() / "a" / "invoices.db").string());
    config_ = std::make_unique<config::SecureConfig>();
    config_->update_hub_settings([&](json& s) {
      s.update(json{{"enabled", true},
                    {"url", hub_->url()},
                    {"token_mode", "custom"},
                    {"token", TOKEN},
                    {"role", "store"},
                    {"store_code", "a1"}});
    });
    sync_ = std::make_unique<services::HubSyncService>(store_, *config_, nullptr, "dev-a");
    sync_->apply_flags(json());
  }
  // Chained invoices of store A1, each carrying `xml_bytes` of record XML.
  void issue_invoices(int count, std::size_t xml_bytes) {
    std::string head;
    for (int i = 1; i <= count; ++i) {
      models::InvoiceFields fields;
      fields.invoice_series = "T";
      fields.invoice_number = std::to_string(i);
      fields.issuer.nif = "B00000000";
      fields.issuer.name = "Emisor";
      fields.recipient.nif = "12345678Z";
      fields.recipient.name = "Cliente";
      fields.generation_timestamp =
          models::RecordTimestamp(utils::DateTime{2026, 3, 5, 10, 0, 0, 0, 3600});
      fields.items.push_back(models::InvoiceItem(
          {.description = "Servicio", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
      models::Invoice invoice(fields);
      invoice.environment = models::effective_mode(&invoice.issuer, "local_compliance");
      const std::string hash = "H" + std::to_string(i);
      store_->save_invoice(invoice, hash, head, std::string(xml_bytes, 'x'));
      head = hash;
    }
  }
  json status() { return sync_->get_status(); }
  // The raw head of a push of store A1's device, declaring `length` bytes of body.
  std::string push_head(std::size_t length) {
    return "POST /v1/hub/push HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + std::string(TOKEN) +
           "\r\nX-Device-Id: dev-a\r\nX-Device-Secret: " +
           config_->get_hub_settings()["device_secret"].get<std::string>() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  std::unique_ptr<qv::testing::LocalHub> hub_;
  std::shared_ptr<services::StorageService> store_;
  std::unique_ptr<config::SecureConfig> config_;
  std::unique_ptr<services::HubSyncService> sync_;
};

// The figure of a slow uplink scaled down: a request deadline of 200 ms, and 300 invoices
// (about a megabyte) through a line of 512 KiB/s, so each push page takes more than two
// deadlines to arrive, steadily. A body that stops, or one that dribbles below the minimum rate,
// is cut off.
TEST_F(HubTransportTest, SlowSteadyUploadIsReadToItsEndStalledAndDribbledAreCut) {
  start({.request_deadline = 200ms, .min_rate = 32 * 1024, .rate_window = 500ms});
  ThrottleProxy line(hub_->port, 512 * 1024);
  config_->update_hub_settings([&](json& s) { s["url"] = line.url(); });
  issue_invoices(300, 500);
  ASSERT_TRUE(sync_->run_cycle()) << status().dump();
  const json s = status();
  EXPECT_EQ(s["pending"], 0);
  EXPECT_EQ(s["last_result"]["pushed"]["accepted"], 300);
  // One connection for the whole cycle: no page was cut off and sent again.
  EXPECT_EQ(line.connections(), 1);

  struct Cut {
    const char* name;
    std::size_t line_rate;  // 0: straight to the hub
  };
  // The dribble is a quarter of the minimum rate: its head (about 160 bytes) still arrives in
  // the line's first steps, well within the head's deadline on a loaded machine.
  for (const Cut& cut : {Cut{"stalled", 0}, Cut{"dribbled at 8 KiB/s", 8 * 1024}}) {
    SCOPED_TRACE(cut.name);
    std::unique_ptr<ThrottleProxy> slow;
    if (cut.line_rate > 0) slow = std::make_unique<ThrottleProxy>(hub_->port, cut.line_rate);
    RawConnection peer(slow ? slow->port() : hub_->port);
    const std::size_t length = 100000;
    peer.send(push_head(length) + (cut.line_rate > 0 ? std::string(length, ' ') : "{"));
    const std::string answer = peer.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"request_timeout\""), std::string::npos);
    EXPECT_TRUE(peer.closed());
  }
}

// Twelve peers without a token opening push bodies, then sixteen that ask for twenty pulls each
// of a store's own scope of about 2 MB and read nothing: health, a new device's registration
// and store A1's cycle all go through beside them.
TEST_F(HubTransportTest, DribblersWithoutTokenAndPeersThatDoNotReadHoldNothing) {
  start({});
  ASSERT_TRUE(sync_->run_cycle()) << status().dump();
  const json s1 = hub_->core.register_device(
      "default", json{{"device_id", "dev-s"}, {"role", "store"}, {"store_code", "S1"}});
  const std::string secret = s1["device_secret"];
  for (int page = 0; page < 5; ++page) {
    json records = json::array();
    for (int i = 0; i < 200; ++i) {
      records.push_back({{"table", "spendings"},
                         {"sync_uid", "s" + std::to_string(page) + "-" + std::to_string(i)},
                         {"store_id", "S1"},
                         {"payload", {{"concept", std::string(2000, 'c')}}}});
    }
    hub_->core.push("default", {"dev-s", secret}, json{{"records", records}});
  }

  std::vector<std::unique_ptr<RawConnection>> dribblers;
  for (int i = 0; i < 12; ++i) {
    auto& peer = dribblers.emplace_back(std::make_unique<RawConnection>(hub_->port));
    peer->send("POST /v1/hub/push HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n{");
    // Answered and let go at once, without waiting for the body.
    const std::string answer = peer->answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"unauthorized\""), std::string::npos);
    EXPECT_TRUE(peer->closed());
  }
  std::string pulls;
  for (int i = 0; i < 20; ++i) {
    pulls +=
        "GET /v1/hub/pull?since=0&scope=store:S1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
        std::string(TOKEN) + "\r\nX-Device-Id: dev-s\r\nX-Device-Secret: " + secret + "\r\n\r\n";
  }
  std::vector<std::unique_ptr<RawConnection>> hoarders;
  for (int i = 0; i < 16; ++i) {
    hoarders.emplace_back(std::make_unique<RawConnection>(hub_->port))->send(pulls);
  }

  httplib::Client client("127.0.0.1", hub_->port);
  // Far beyond what these take; the fault held them for more than half a minute.
  client.set_read_timeout(20s);
  const auto health = client.Get("/v1/hub/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto joined = client.Post(
      "/v1/hub/register", {{"Authorization", std::string("Bearer ") + TOKEN}},
      R"({"device_id": "dev-n", "role": "store", "store_code": "N1"})", "application/json");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, 200) << joined->body;
  store_->save_spending(json{{"concept", "beside them"}});
  ASSERT_TRUE(sync_->run_cycle()) << status().dump();
  EXPECT_EQ(status()["pending"], 0);
}

// Twelve peers whose heads never end and twelve token holders whose registration bodies never
// end, beside store A1 pushing 100 invoices through a line of 32 KiB/s: the store's pages hold
// the threads kept for slow peers, the dribblers none.
TEST_F(HubTransportTest, HeadAndRegistrationDribblersLeaveAStoreOnASlowLineSyncing) {
  start({});
  std::vector<std::unique_ptr<RawConnection>> dribblers;
  for (int i = 0; i < 12; ++i) {
    dribblers.emplace_back(std::make_unique<RawConnection>(hub_->port))
        ->send("POST /v1/hub/push HTTP/1.1\r\nHost: h\r\nAuthoriz");
    dribblers.emplace_back(std::make_unique<RawConnection>(hub_->port))
        ->send("POST /v1/hub/register HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
               std::string(TOKEN) + "\r\nContent-Length: 300\r\n\r\n{\"device_id\": \"d");
  }
  ThrottleProxy line(hub_->port, 32 * 1024);
  config_->update_hub_settings([&](json& s) { s["url"] = line.url(); });
  issue_invoices(100, 200);
  ASSERT_TRUE(sync_->run_cycle()) << status().dump();
  EXPECT_EQ(status()["pending"], 0);
  EXPECT_EQ(status()["last_result"]["pushed"]["accepted"], 100);
}

// 600 peers from one address that never finish their heads, replaced by new ones, beside store
// A1 syncing from another: the crowd holds only its share of the waiting room, each newcomer of
// it letting its own oldest go, and every round of the store goes through.
TEST_F(HubTransportTest, ACrowdOfSlowHeadsFromOneAddressLeavesAStoreSyncing) {
  start({});
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      crowd.push_back(std::make_unique<RawConnection>(hub_->port, "127.0.0.2"));
      crowd.back()->send("POST /v1/hub/push HTTP/1.1\r\nHost: h\r\nAuthoriz");
    }
    store_->save_spending(json{{"concept", "beside the crowd " + std::to_string(round)}});
    ASSERT_TRUE(sync_->run_cycle()) << status().dump();
    EXPECT_EQ(status()["pending"], 0);
  }
  // Let go (or, on a slow machine, past the head deadline): none still waits.
  const std::size_t share = utils::HttpServerOptions{}.max_waiting_per_address;
  for (std::size_t i = 0; i < crowd.size() - share; ++i) {
    const std::string answer = crowd[i]->answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503") || answer.starts_with("HTTP/1.1 408")) << i;
  }
}

// A hub that answers 503 (no room for the connection) is tried again within a minute however
// often it answered so, never after the back-off of an unreachable hub.
TEST_F(HubTransportTest, AStoreToldTheHubIsBusyRetriesSoon) {
  start({});
  utils::HttpServer busy([](const utils::HttpServerRequest&) {
    return utils::HttpServerResponse{.status = 503, .content_type = ""};
  });
  const int port = busy.bind("127.0.0.1", 0);
  busy.start("test-busy");
  config_->update_hub_settings(
      [&](json& s) { s["url"] = "http://127.0.0.1:" + std::to_string(port); });
  for (int round = 0; round < 8; ++round) {
    EXPECT_FALSE(sync_->run_cycle());
    EXPECT_LE(status()["backoff_seconds"], services::BUSY_BACKOFF_MAX);
    EXPECT_EQ(status()["last_error"], "busy: HTTP 503");
  }
  config_->update_hub_settings([&](json& s) { s["url"] = hub_->url(); });
  EXPECT_TRUE(sync_->run_cycle()) << status().dump();
  EXPECT_EQ(status()["backoff_seconds"], 0);
}

// How the transport answers a request by what its headers declare and how much of its body
// arrived, before and after the dispatcher.
TEST_F(HubTransportTest, EachBodyIsAnsweredAsTheHubReadIt) {
  start({});
  ASSERT_TRUE(sync_->run_cycle()) << status().dump();
  const std::string secret = config_->get_hub_settings()["device_secret"];
  const HubDispatcher dispatcher(hub_->core, token_authenticator(TOKEN));
  enum class Arrived { whole, timed_out, broken, never_read };
  struct Case {
    const char* name;
    std::string path;
    bool token;
    std::optional<std::size_t> length;  // none: undeclared
    Arrived arrived;
    int status;
    const char* error;
    bool chunked = true;  // with no length: sent chunked, or with neither header
  };
  const std::string registration = R"({"device_id": "dev-r", "role": "store", "store_code": "R1"})";
  const Case cases[] = {
      {"a push the hub stopped waiting for", "/v1/hub/push", true, 50000, Arrived::timed_out, 408,
       "request_timeout"},
      {"a push whose peer went away", "/v1/hub/push", true, 50000, Arrived::broken, 400,
       "bad_json"},
      {"a registration over the small bound", "/v1/hub/register", true, HUB_SMALL_BODY + 1,
       Arrived::never_read, 413, "payload_too_large"},
      {"a registration of undeclared length", "/v1/hub/register/", true, std::nullopt,
       Arrived::never_read, 411, "length_required"},
      {"a push of undeclared length", "/v1/hub/push", true, std::nullopt, Arrived::never_read, 411,
       "length_required"},
      {"a hand-over of undeclared length", "/v1/hub/handover", true, std::nullopt,
       Arrived::never_read, 411, "length_required"},
      {"a push with neither length nor chunks", "/v1/hub/push", true, std::nullopt,
       Arrived::never_read, 411, "length_required", false},
      {"a chunked push without a token", "/v1/hub/push", false, std::nullopt, Arrived::never_read,
       401, "unauthorized"},
      {"a large body without a token", "/v1/hub/register", false, HUB_SMALL_BODY + 1,
       Arrived::never_read, 401, "unauthorized"},
      {"a registration within the bound", "/v1/hub/register", true, registration.size(),
       Arrived::whole, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::HttpServerRequest request;
    request.method = "POST";
    request.path = c.path;
    request.headers = {{"X-Device-Id", "dev-a"}, {"X-Device-Secret", secret}};
    if (c.token) request.headers.emplace_back("Authorization", std::string("Bearer ") + TOKEN);
    request.content_length = c.length;
    request.chunked = !c.length && c.chunked;
    request.length_required = !c.length;
    utils::HttpServerBody body;
    body.bytes = c.arrived == Arrived::whole ? registration : "{\"records\": [";
    body.failed = c.arrived == Arrived::timed_out || c.arrived == Arrived::broken;
    body.timed_out = c.arrived == Arrived::timed_out;
    bool read = false;
    request.read_body = [&](std::size_t) -> const utils::HttpServerBody& {
      read = true;
      return body;
    };
    const utils::HttpServerResponse answer = handle_http(dispatcher, request, "127.0.0.1");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.error != nullptr) {
      EXPECT_EQ(json::parse(answer.body)["error"], c.error);
      // Only a body left on the line closes the connection.
      EXPECT_EQ(answer.close, c.length || c.chunked);
    }
    EXPECT_EQ(read, c.arrived != Arrived::never_read);
  }
}

// Registrations counted per client address (two a window here), with forwarding headers of
// every common kind: only the X-Forwarded-For of the trusted proxy moves the count, and only its
// last address, the one the proxy added.
TEST_F(HubTransportTest, OnlyTheTrustedProxyNamesTheClient) {
  using Headers = httplib::Headers;
  struct Case {
    const char* name;
    std::string trusted_proxy;
    std::vector<Headers> requests;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"no trusted proxy: every header is ignored",
       "",
       {{{"X-Forwarded-For", "203.0.113.1"}},
        {{"X-Real-IP", "203.0.113.2"}, {"Forwarded", "for=203.0.113.2"}},
        {{"CF-Connecting-IP", "203.0.113.3"}, {"X-Forwarded-For", "203.0.113.3"}}},
       {200, 200, 429}},
      {"the trusted proxy's last hop",
       "127.0.0.1",
       {{{"X-Forwarded-For", "203.0.113.1"}},
        {{"X-Forwarded-For", "198.51.100.9, 203.0.113.1"}},
        {{"X-Forwarded-For", "198.51.100.8,203.0.113.1"}},
        {{"X-Forwarded-For", "203.0.113.2"}}},
       {200, 200, 429, 200}},
      {"behind the trusted proxy other headers are ignored",
       "127.0.0.1",
       {{{"X-Real-IP", "203.0.113.1"}},
        {{"CF-Connecting-IP", "203.0.113.2"}},
        {{"Forwarded", "for=203.0.113.3"}, {"X-Forwarded-For", "not an address"}}},
       {200, 200, 429}},
      {"a proxy that is not the peer is not trusted",
       "10.9.9.9",
       {{{"X-Forwarded-For", "203.0.113.1"}},
        {{"X-Forwarded-For", "203.0.113.2"}},
        {{"X-Forwarded-For", "203.0.113.3"}}},
       {200, 200, 429}},
  };
  int hub_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubServerOptions options;
    options.trusted_proxy = c.trusted_proxy;
    qv::testing::LocalHub hub(root() / ("limits" + std::to_string(++hub_number)), TOKEN, options,
                              RegistrationLimits{.per_address = 2});
    httplib::Client client("127.0.0.1", hub.port);
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      Headers headers = c.requests[i];
      headers.emplace("Authorization", std::string("Bearer ") + TOKEN);
      const std::string n = std::to_string(i);
      const auto answer = client.Post(
          "/v1/hub/register", headers,
          R"({"device_id": "d)" + n + R"(", "role": "store", "store_code": "C)" + n + R"("})",
          "application/json");
      statuses.push_back(answer ? answer->status : 0);
    }
    EXPECT_EQ(statuses, c.statuses);
  }
}

}  // namespace
}  // namespace qv::hub
