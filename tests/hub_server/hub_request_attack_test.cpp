// The hub's HTTP server against requests that bend the framing rules at their edges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <httplib.h>

#include "hub_server/core.h"

#include "support/local_hub.h"
#include "support/raw_connection.h"
#include "support/request_attacks.h"
#include "support/test_env.h"

namespace qv::hub {
namespace {

constexpr const char* TOKEN = "hub-token";

class HubRequestAttackTest : public qv::testing::IsolatedTest {};

TEST_F(HubRequestAttackTest, EdgesOfTheFramingAreReadOneWay) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  const std::string routed = "POST /v1/hub/register HTTP/1.1\r\n" + fields +
                             "Authorization: Bearer " + std::string(TOKEN) +
                             "\r\nContent-Type: application/json\r\n";
  std::vector<qv::testing::RequestAttack> attacks =
      qv::testing::request_attacks("/v1/hub/health", fields, routed, "{}", "HTTP/1.1 400");
  // The hub is no proxy: a target in absolute form is refused and its connection closed.
  for (qv::testing::RequestAttack& attack : attacks) {
    if (std::string(attack.name).starts_with("a target in absolute form")) {
      attack.answers = {"HTTP/1.1 404"};
      attack.closes = true;
    }
  }
  qv::testing::expect_attacks_answered(hub.port, attacks);
}

TEST_F(HubRequestAttackTest, ARegistrationCutShortIsNeverRun) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  qv::testing::expect_cut_body_answered(
      hub.port,
      "POST /v1/hub/register HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
          std::string(TOKEN) + "\r\nContent-Type: application/json\r\n",
      R"({"store_code":"S1",)", "GET /v1/hub/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A push asked for with "100 Continue": one past the largest a push may be is refused from its
// head and closed, never asked for; one the hub asks for and cannot read is refused, and the
// request sent behind its body is answered after it.
TEST_F(HubRequestAttackTest, APushAskedForIsRefusedByItsLengthOrItsBody) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields =
      "Host: 127.0.0.1\r\nAuthorization: Bearer " + std::string(TOKEN) + "\r\n";
  const std::string registration = R"({"device_id":"d1","role":"manager"})";
  qv::testing::RawConnection registering(hub.port);
  registering.send("POST /v1/hub/register HTTP/1.1\r\n" + fields +
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(registration.size()) + "\r\n\r\n" + registration);
  const std::string registered = registering.answer();
  ASSERT_EQ(registered.rfind("HTTP/1.1 200", 0), 0u) << registered;
  const std::string secret =
      nlohmann::json::parse(registered.substr(registered.find("\r\n\r\n") + 4))["device_secret"];
  const auto push = [&](std::size_t length) {
    return "POST /v1/hub/push HTTP/1.1\r\n" + fields +
           "X-Device-Id: d1\r\nX-Device-Secret: " + secret +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\n\r\n";
  };
  const std::string health = "GET /v1/hub/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    qv::testing::RawConnection peer(hub.port);
    peer.send(push(static_cast<std::size_t>(MAX_PUSH_BYTES) + 1));
    const std::string refused = peer.answer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 200);
    EXPECT_TRUE(peer.closed());
  }
  {
    const std::string body = R"({"records":[)";
    qv::testing::RawConnection peer(hub.port);
    peer.send(push(body.size()));
    const std::string asked = peer.answer();
    EXPECT_EQ(asked.rfind("HTTP/1.1 100", 0), 0u) << asked.substr(0, 200);
    peer.send(body + health);
    const std::string refused = peer.answer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused.substr(0, 200);
    const std::string next = peer.answer();
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 200);
  }
}

// Pushes of one object of 400,000 members, in the payload the hub keeps as text, in a member of
// the record it reads and as the body itself, each read whole and answered for what it holds
// (the time it takes is the JSON reader's benchmark).
TEST_F(HubRequestAttackTest, APushOfAnObjectOfManyMembersIsReadWhole) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  httplib::Client client("127.0.0.1", hub.port);
  // Far past the second the pushes take: a reader that slows with the square of the members
  // fails here.
  client.set_read_timeout(60);
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + TOKEN}};
  // The headers of the device that registered with `registration`.
  const auto device = [&](const std::string& id, const std::string& registration) {
    const auto registered = client.Post("/v1/hub/register", auth, registration, "application/json");
    EXPECT_TRUE(registered && registered->status == 200)
        << (registered ? registered->body : httplib::to_string(registered.error()));
    httplib::Headers headers = auth;
    headers.emplace("X-Device-Id", id);
    if (registered) {
      headers.emplace("X-Device-Secret",
                      nlohmann::json::parse(registered->body)["device_secret"].get<std::string>());
    }
    return headers;
  };
  const httplib::Headers pulling = device("d1", R"({"device_id":"d1","role":"manager"})");
  const httplib::Headers pushing =
      device("d2", R"({"device_id":"d2","role":"store","store_code":"A1"})");
  // {"m0": 0, ..., "m<n-1>": n-1}: the last member names how many there are.
  const auto members = [](int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
      text += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  const std::string many = members(400000);
  const auto record = [](const std::string& uid, const std::string& extra) {
    return R"({"table":"invoices","sync_uid":")" + uid + R"(","store_id":"A1")" + extra + "}";
  };
  const auto push = [&](const std::string& body) {
    const auto answer = client.Post("/v1/hub/push", pushing, body, "application/json");
    EXPECT_TRUE(answer);
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(push(R"({"records":[)" + record("u1", R"(,"payload":)" + many) + "]}")["accepted"],
            nlohmann::json::array({"u1"}));
  EXPECT_EQ(push(R"({"records":[)" + record("u2", R"(,"extra":)" + many) + "]}")["accepted"],
            nlohmann::json::array({"u2"}));
  std::string body = many;
  body.replace(0, 1, R"({"records":[)" + record("u3", "") + "],");
  EXPECT_EQ(push(body)["accepted"], nlohmann::json::array({"u3"}));
  const auto pulled = client.Get("/v1/hub/pull?limit=10", pulling);
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled->status, 200);
  // Read by the library's sorted tree, which the ordered one would take quadratic time to build.
  const nlohmann::json records = nlohmann::json::parse(pulled->body)["records"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["sync_uid"], "u1");
  EXPECT_EQ(records[0]["payload"].size(), 400000u);
  EXPECT_EQ(records[0]["payload"]["m399999"], 399999);
}

// A Host value that is no host and port is refused, and the connection closed.
TEST_F(HubRequestAttackTest, AHostThatIsNoHostAndPortIsRefused) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  qv::testing::expect_malformed_hosts_refused(hub.port, "/v1/hub/health", "Host: 127.0.0.1\r\n");
}

TEST_F(HubRequestAttackTest, IdlePeersLeaveRoomForANewOne) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  qv::testing::expect_idle_peers_leave_room(
      hub.port, "GET /v1/hub/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200);
}

}  // namespace
}  // namespace qv::hub
