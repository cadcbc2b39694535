// The hub's HTTP server against requests that bend the framing rules at their edges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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
