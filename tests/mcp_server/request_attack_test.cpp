// The agent server's HTTP transport against requests that bend the framing rules at their edges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "mcp_server/fake_tool_host.h"
#include "mcp_server/server.h"
#include "support/raw_connection.h"
#include "support/request_attacks.h"
#include "support/test_env.h"

namespace qv::mcp {
namespace {

// Gives each test a host and a manager's token for the Authorization header. The servers are
// locals of the tests, so they are gone before the host they refer to is destroyed.
class McpRequestAttackTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    host = std::make_unique<mcp::testing::FakeToolHost>((root() / "audit.db").string());
    token = host->settings().create_token("a", "manager")["token"];
  }
  std::unique_ptr<mcp::testing::FakeToolHost> host;
  std::string token;
};

TEST_F(McpRequestAttackTest, EdgesOfTheFramingAreReadOneWay) {
  // Port 0 lets the system choose, so the real number is taken from server.port() once the server
  // has started.
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  // Ends after a header line, without the blank line that closes the head, so further fields such
  // as a length can still be added behind it.
  const std::string routed = "POST /mcp HTTP/1.1\r\n" + fields + "Authorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\n"
                             "Accept: application/json, text/event-stream\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  qv::testing::expect_attacks_answered(
      server.port(), qv::testing::request_attacks("/health", fields, routed, ping, "HTTP/1.1 200"));
  server.stop();
}

TEST_F(McpRequestAttackTest, ACallCutShortIsNeverRun) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  // The body stops after a comma with its object still open, so even the bytes that do arrive are
  // no complete JSON.
  qv::testing::expect_cut_body_answered(
      server.port(),
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n",
      R"({"jsonrpc":"2.0","id":7,)", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.stop();
}

// A call asked for with "100 Continue" whose body is no JSON: refused once read, and the request
// sent behind it answered after it.
TEST_F(McpRequestAttackTest, ACallAskedForIsRefusedByItsBody) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  // These 17 bytes are sent with a Content-Length of 17: the framing is right and only the JSON is
  // broken, so the refusal must come from reading the body.
  const std::string body = R"({"jsonrpc":"2.0",)";
  qv::testing::RawConnection peer(server.port());
  // Only the head goes out here. The body is held back until the interim answer asks for it.
  peer.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
            "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  const std::string asked = peer.answer();
  EXPECT_EQ(asked.rfind("HTTP/1.1 100", 0), 0u) << asked.substr(0, 200);
  // The body and the next request leave in one piece, so the server has to take exactly 17 bytes
  // as the body and read the rest as a new request.
  peer.send(body + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string refused = peer.answer();
  EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused.substr(0, 200);
  // A second final answer on the same connection shows that the 400 did not close it.
  const std::string next = peer.answer();
  EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 200);
  server.stop();
}

// Calls holding one object of 300,000 members (3.3 MB, within the body's limit), as a tool's
// arguments and as the message itself, each read whole and answered for what it holds (the time
// it takes is the JSON reader's benchmark).
TEST_F(McpRequestAttackTest, ACallOfAnObjectOfManyMembersIsReadWhole) {
  // Reports how many members arrived and the value of the last one: member 299999 holds 299999 %
  // 10, which is 9.
  host->registry().add({.name = "count",
                        .input_schema = {{"type", "object"}},
                        .handler = [](const ToolContext&, const json& args) {
                          return json{{"members", args.size()}, {"last", args.back()}};
                        }});
  // Allows no member but "q", so the numbered members must be refused by the schema before the
  // handler could answer.
  host->registry().add({.name = "find",
                        .input_schema = {{"type", "object"},
                                         {"properties", {{"q", {{"type", "string"}}}}},
                                         {"additionalProperties", false}},
                        .handler = [](const ToolContext&, const json&) {
                          return json{{"ok", true}};
                        }});
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  std::string many = "{";
  for (int i = 0; i < 300000; ++i) {
    // The comma goes before each member but the first, giving {"0":0,"1":1, and so on without a
    // trailing comma.
    many += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  many += "}";
  // The answer's JSON-RPC message, read by the library's sorted tree.
  const auto call = [&](const std::string& body) {
    // Each call opens its own connection, so one answer cannot be mistaken for another's.
    qv::testing::RawConnection peer(server.port());
    peer.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nAccept: application/json, "
              "text/event-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = peer.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    const std::size_t head_end = answer.find("\r\n\r\n");
    // An answer without a head gives null, and a body that is no JSON gives a discarded value
    // instead of an exception; either way the comparisons below fail with a readable message.
    return head_end == std::string::npos
               ? nlohmann::json()
               : nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
  };
  // The arguments are spliced in as text, so the request holds the members exactly as they were
  // written above.
  const auto tool = [&](const std::string& name) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + many + "}}";
  };
  const nlohmann::json counted = call(tool("count"));
  EXPECT_EQ(counted["result"]["structuredContent"],
            nlohmann::json({{"members", 300000}, {"last", 9}}));
  const nlohmann::json refused = call(tool("find"));
  // The refusal travels inside the result: `call` has already checked that the HTTP status is 200.
  EXPECT_EQ(refused["result"]["isError"], true);
  std::string ping = many;
  // Swaps the opening brace for one followed by the message's own three members and a comma, so
  // the 300,000 others follow in the same object.
  ping.replace(0, 1, R"({"jsonrpc":"2.0","id":8,"method":"ping",)");
  // The surplus members are neither refused nor echoed.
  EXPECT_EQ(call(ping),
            nlohmann::json({{"jsonrpc", "2.0"}, {"id", 8}, {"result", nlohmann::json::object()}}));
  server.stop();
}

// A Host value that is no host and port is refused, and the connection closed.
TEST_F(McpRequestAttackTest, AHostThatIsNoHostAndPortIsRefused) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  // The valid Host line is passed along with the path, so the helper has a well-formed field to
  // work with.
  qv::testing::expect_malformed_hosts_refused(server.port(), "/health", "Host: 127.0.0.1\r\n");
  server.stop();
}

TEST_F(McpRequestAttackTest, IdlePeersLeaveRoomForANewOne) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  // Connections that stay silent must not use up the server's room: a new peer still gets its 200.
  qv::testing::expect_idle_peers_leave_room(server.port(),
                                            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200);
  server.stop();
}

}  // namespace
}  // namespace qv::mcp
