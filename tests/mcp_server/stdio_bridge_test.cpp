/*
 * Checks the relay between standard input lines and the HTTP endpoint, using a real local server
 * in place of the program. A line given to Bridge::forward() becomes a request, StandIn records it
 * and returns the answer the test has set, and the bridge hands its output to a callback that
 * collects it. The server's handler and the test share that state under StandIn's mutex. The
 * argument parser and the relay's own main() are tested without a server.
 */
#include "mcp_server/stdio_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "utils/http_server.h"

namespace qv::mcp::stdio_bridge {
namespace {

TEST(StdioBridgeArgTest, TheSeparateFormWinsAndEmptyValuesFallBack) {
  using Args = std::vector<std::string>;
  struct Case {
    Args argv;
    std::optional<std::string> value;
  };
  // "--port 9000" beats "--port=9100" in either order. The next argument is taken as the value
  // even when it looks like an option. A last "--port" with nothing behind it gives no value,
  // while "--port=" gives an empty one. Only the first "=" splits, so a token may contain more.
  for (const Case& c : std::vector<Case>{{{"--mcp-stdio", "--port", "9000"}, "9000"},
                                         {{"--port=9000"}, "9000"},
                                         {{"--port=9100", "--port", "9000"}, "9000"},
                                         {{"--port", "9000", "--port=9100"}, "9000"},
                                         {{"--port", "--other"}, "--other"},
                                         {{"--port"}, std::nullopt},
                                         {{"--port="}, ""},
                                         {{"--portx=1"}, std::nullopt},
                                         {{"--token=a=b=c"}, "a=b=c"}}) {
    const std::string name = c.argv.back().starts_with("--token") ? "--token" : "--port";
    EXPECT_EQ(arg(c.argv, name), c.value) << c.argv.back();
  }
}

// The main() called here is the relay's, from this namespace. The first call takes the bad port
// from the arguments, the second from the environment, which counts because no --port is given.
TEST(StdioBridgeMainTest, APortThatIsNoNumberEndsTheRelayBeforeItReads) {
  EXPECT_NE(main({"--mcp-stdio", "--port", "eighty"}), 0);
  qv::testing::ScopedEnv port("QUORVANTA_MCP_PORT", "x1");
  EXPECT_NE(main({"--mcp-stdio"}), 0);
}

// A stand-in for the program's endpoint that answers what the test sets and records what came.
class StandIn {
 public:
  StandIn()
      : server_([this](const utils::HttpServerRequest& request) {
          // Read whole, so no unread upload turns the answer into a reset.
          request.read_body(std::numeric_limits<std::size_t>::max());
          // Taken after the body is read, so a slow upload does not block a test that wants the
          // state.
          std::lock_guard lock(mutex);
          // A request without the header is recorded as "", which keeps one entry for each
          // request.
          versions.push_back(request.header("mcp-protocol-version").value_or(""));
          ++requests;
          return answer;
        }) {
    // Port 0 lets the system pick a free one; bind() returns it for url().
    port_ = server_.bind("127.0.0.1", 0);
    server_.start("stand-in");
  }
  ~StandIn() { server_.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  std::mutex mutex;  // guards the members below
  utils::HttpServerResponse answer;
  std::vector<std::string> versions;
  int requests = 0;

 private:
  // Declared after the members its handler uses, so it is built after them and destroyed before
  // them.
  utils::HttpServer server_;
  int port_ = 0;
};

class StdioBridgeTest : public ::testing::Test {
 protected:
  // Makes a new Bridge on each call, so nothing carries over from one line to the next. A test
  // that needs a remembered protocol version keeps its own Bridge.
  std::vector<std::string> forward(const std::string& line, const std::string& token = "qvk_t") {
    std::vector<std::string> lines;
    Bridge bridge(stand_in.url(), token,
                  [&lines](std::string_view text) { lines.emplace_back(text); });
    bridge.forward(line);
    return lines;
  }
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    std::lock_guard lock(stand_in.mutex);
    stand_in.answer = {.status = status, .content_type = type, .body = body};
  }
  StandIn stand_in;
};

const std::string REQUEST = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

TEST_F(StdioBridgeTest, FailedAnswersBecomeJsonRpcErrorsForRequestsWithAnId) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string line;
  };
  // The status picks the code: 401 gives -32001 with the body's hint appended, other failures give
  // -32000 with the status named, and a 200 that is no JSON gives -32603. Without a hint the
  // message keeps the blank after its full stop.
  for (
      const Case& c : std::vector<Case>{
          {401, "", "",
           R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32001, "message": "Quorvanta rejected the token. "}})"},
          {401, R"({"error": "unauthorized", "hint": "Send it."})", "application/json",
           R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32001, "message": "Quorvanta rejected the token. Send it."}})"},
          {429, R"({"error": "rate_limited"})", "application/json",
           R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32000, "message": "Quorvanta MCP HTTP 429."}})"},
          {302, "", "",
           R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32000, "message": "Quorvanta MCP HTTP 302."}})"},
          {200, "<html>", "text/html",
           R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32603, "message": "Invalid response from Quorvanta"}})"}}) {
    answer(c.status, c.body, c.type);
    EXPECT_EQ(forward(REQUEST), std::vector<std::string>{c.line + "\n"}) << c.status;
    // A message without an id is a notification, which JSON-RPC never answers, not even when it
    // fails.
    EXPECT_TRUE(forward(R"({"jsonrpc":"2.0","method":"ping"})").empty());
  }
  // The id 0 still counts as an id, and a text id comes back as text.
  answer(401, "");
  EXPECT_EQ(forward(R"({"jsonrpc":"2.0","id":0,"method":"ping"})").size(), 1u);
  EXPECT_NE(forward(R"({"jsonrpc":"2.0","id":"a","method":"ping"})")[0].find(R"("id": "a")"),
            std::string::npos);
}

TEST_F(StdioBridgeTest, TheEndpointsRefusalsComeBackWithEachRequestsId) {
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request body larger than 4 MiB"}})";
  // 5 << 20 is 5,242,880 characters, more than the 4 MiB of the message. The bridge still has to
  // send the line on, as the count of requests below confirms.
  const std::string big_line =
      R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"x":")" +
      std::string(5u << 20, 'a') + R"("}})";
  struct Case {
    std::string line;
    std::vector<std::string> out;
  };
  answer(413, too_large);
  // The endpoint refuses with a null id, and the bridge puts in the id of the request. The batch
  // holds two requests and a notification, so it gives two lines, in the order of the requests.
  for (
      const Case& c : std::vector<Case>{
          {big_line,
           {R"({"jsonrpc": "2.0", "id": "big", "error": {"code": -32600, "message": "Request body larger than 4 MiB"}})"}},
          {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":"b","method":"ping"}])",
           {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Request body larger than 4 MiB"}})",
            R"({"jsonrpc": "2.0", "id": "b", "error": {"code": -32600, "message": "Request body larger than 4 MiB"}})"}},
          // An id the endpoint refuses is not one to answer with: its refusal goes out as given.
          {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
           {R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Request body larger than 4 MiB"}})"}}}) {
    std::vector<std::string> expected;
    for (const std::string& line : c.out) expected.push_back(line + "\n");
    EXPECT_EQ(forward(c.line), expected) << c.line.substr(0, 60);
  }
  std::lock_guard lock(stand_in.mutex);
  // One request for each case: the batch went out whole, not message by message.
  EXPECT_EQ(stand_in.requests, 3);
}

TEST_F(StdioBridgeTest, AnswersAreWrittenLineByLineAndTheVersionCarriesOver) {
  answer(
      200,
      R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}},{"jsonrpc":"2.0","id":2,"result":{"t":"€ ñ"}}])");
  std::vector<std::string> lines;
  Bridge bridge(stand_in.url(), "qvk_t",
                [&lines](std::string_view text) { lines.emplace_back(text); });
  bridge.forward(REQUEST);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"t\": \"€ ñ\"}}\n");
  bridge.forward(REQUEST);
  std::lock_guard lock(stand_in.mutex);
  // The first request has no version to send. The second carries the protocolVersion found in the
  // answer to the first, although that one was a ping.
  EXPECT_EQ(stand_in.versions, (std::vector<std::string>{"", "2025-06-18"}));
}

TEST_F(StdioBridgeTest, BadLinesAndBadTokensAreAnsweredWithoutARequest) {
  const std::string parse_error =
      R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"
      "\n";
  EXPECT_EQ(forward(R"({"id": 3, "method": )"), std::vector<std::string>{parse_error});
  // Two brackets around MAX_LINE_BYTES blanks are valid JSON but two bytes over the limit, so the
  // length alone causes the refusal.
  EXPECT_EQ(forward("[" + std::string(MAX_LINE_BYTES, ' ') + "]"),
            std::vector<std::string>{parse_error});
  // The line break in the token would begin a header of its own, so the bridge answers with -32001
  // instead of sending it.
  std::vector<std::string> refused = forward(REQUEST, "qvk_a\r\nX-Evil: 1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("-32001"), std::string::npos);
  std::lock_guard lock(stand_in.mutex);
  EXPECT_EQ(stand_in.requests, 0);
}

TEST_F(StdioBridgeTest, ANotRunningProgramIsMinusThirtyTwoThousand) {
  std::vector<std::string> lines;
  // No server is started for this address, so the connection itself has to fail and there is no
  // HTTP status to report.
  Bridge bridge("http://127.0.0.1:1/mcp", "qvk_t",
                [&lines](std::string_view text) { lines.emplace_back(text); });
  bridge.forward(REQUEST);
  EXPECT_EQ(
      lines,
      std::vector<std::string>{
          R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32000, "message": "Quorvanta is not running, or its MCP server is off (Settings > AI agents)."}})"
          "\n"});
}

}  // namespace
}  // namespace qv::mcp::stdio_bridge
