// The hub's HTTP server reads a request head one way only, as the agent server does.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/local_hub.h"
#include "support/request_heads.h"
#include "support/test_env.h"

namespace qv::hub {
namespace {

constexpr const char* TOKEN = "hub-token";

class HubRequestHeadTest : public qv::testing::IsolatedTest {};

// Every head the hub cannot read one way only is answered 400 and closes the connection before
// the request pipelined behind it runs; a PUT or PATCH of undeclared length is 411.
TEST_F(HubRequestHeadTest, AnUnreadableHeadClosesBeforeTheNextRequest) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  const std::string health = "GET /v1/hub/health HTTP/1.1\r\n" + fields + "\r\n";
  qv::testing::expect_heads_read_one_way(
      hub.port, qv::testing::request_head_cases("/v1/hub/health", fields), health, "HTTP/1.1 200");
  qv::testing::expect_undeclared_lengths_refused(
      hub.port, "/v1/hub/push", fields + "Authorization: Bearer " + std::string(TOKEN) + "\r\n",
      health);
}

// A body is read only by the route that owns it, after its token: posted to a path that encodes
// a line end, 256 MiB are answered 400 from the head alone, as the push without a token is 401.
TEST_F(HubRequestHeadTest, ALargeBodyNoRouteTakesIsNeverHeld) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  qv::testing::expect_large_bodies_never_held(hub.port, "/v1/hub/push", fields, "HTTP/1.1 401",
                                              "GET /v1/hub/health HTTP/1.1\r\n" + fields + "\r\n");
}

// Whatever no rule reads without a token is answered and closed before its body is sent, and
// never asked for it with a "100 Continue"; a registration with its token is.
TEST_F(HubRequestHeadTest, ABodyNoRuleReadsIsNeverAskedFor) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  qv::testing::expect_answered_before_the_body(
      hub.port, qv::testing::bodies_refused_from_the_head("/v1/hub/push", "/v1/hub/health", fields),
      "GET /v1/hub/health HTTP/1.1\r\n" + fields + "\r\n");
  qv::testing::expect_continue_when_the_body_is_read(
      hub.port,
      "POST /v1/hub/register HTTP/1.1\r\n" + fields + "Authorization: Bearer " +
          std::string(TOKEN) +
          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
      "{}", "HTTP/1.1 400");
}

// With its token too, a body posted to a /v1/hub/ path no road takes a body on is answered 404
// from the head and the connection closed, and so is a GET in absolute form; a registration's
// body is still read after its token, and the connection kept.
TEST_F(HubRequestHeadTest, AnAuthenticatedRequestNoRoadTakesIsClosedUnread) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields =
      "Host: 127.0.0.1\r\nAuthorization: Bearer " + std::string(TOKEN) + "\r\n";
  const std::string length = "Content-Length: 1048576\r\n";
  std::vector<std::pair<std::string, std::string>> heads;
  for (const char* line : {"POST /v1/hub/nowhere", "POST /v1/hub/pull", "POST /v1/hub/health",
                           "POST /v1/hub/devices/"}) {
    heads.emplace_back(line, std::string(line) + " HTTP/1.1\r\n" + fields + length + "\r\n");
  }
  for (const char* line :
       {"GET http://127.0.0.1/v1/hub/health", "GET http://127.0.0.1/v1/hub/pull"}) {
    heads.emplace_back(line, std::string(line) + " HTTP/1.1\r\n" + fields + "\r\n");
  }
  const std::string health = "GET /v1/hub/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  qv::testing::expect_answered_before_the_body(hub.port, heads, health);
  for (const auto& [name, head] : heads) {
    SCOPED_TRACE(name);
    qv::testing::RawConnection peer(hub.port);
    peer.send(head);
    EXPECT_EQ(peer.answer().rfind("HTTP/1.1 404", 0), 0u);
  }
  qv::testing::RawConnection peer(hub.port);
  peer.send("POST /v1/hub/register HTTP/1.1\r\n" + fields +
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" + health);
  const std::string read = peer.answer();
  EXPECT_NE(read.find("device_id_required"), std::string::npos) << read;
  EXPECT_EQ(peer.answer().rfind("HTTP/1.1 200", 0), 0u);
}

// One answer per head, whatever its body holds; a Connection field is read as a token list.
TEST_F(HubRequestHeadTest, EachHeadIsAnsweredOnceAndClosesWhenAsked) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  const std::string health = "GET /v1/hub/health HTTP/1.1\r\n" + fields + "\r\n";
  qv::testing::expect_one_answer_per_head(hub.port, "/v1/hub/health", fields, health,
                                          {"GET", "HEAD", "OPTIONS"});
  qv::testing::expect_close_when_asked(hub.port, "/v1/hub/health", fields, health);
}

// The hub's answers go whole whatever Range a peer asks.
TEST_F(HubRequestHeadTest, AnAnswerGoesWholeWhateverTheRange) {
  qv::testing::LocalHub hub(root() / "hub", TOKEN);
  const std::string fields = "Host: 127.0.0.1\r\n";
  qv::testing::expect_answers_whole(hub.port, "/v1/hub/health", fields,
                                    "GET /v1/hub/health HTTP/1.1\r\n" + fields + "\r\n");
}

}  // namespace
}  // namespace qv::hub
