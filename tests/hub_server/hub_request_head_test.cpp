// The hub's HTTP server reads a request head one way only, as the agent server does.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qv::hub
