/*
 * Checks the MCP endpoint at two levels: requests built in memory and handed to
 * McpEndpoint::handle, and raw bytes sent over sockets to a running McpHttpServer. The shared
 * fixture sets up a fake tool host, a reading tool and an approval tool, a manager token, a viewer
 * token and a clock that tests move by hand. Socket tests build their server on that same host, so
 * tools, tokens and pending approvals changed through the host show up in its answers. They start
 * the server before asking for its port and stop it once the expected answers are read. The crowd
 * tests add a second fixture that parks calls on approvals and then resolves them through the
 * broker.
 */
#include "mcp_server/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/refusal_words.h"
#include "config/version.h"
#include "mcp_server/fake_tool_host.h"
#include "support/raw_connection.h"
#include "support/request_heads.h"
#include "support/test_env.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

using qv::testing::RawConnection;
using utils::HttpServerRequest;
using utils::HttpServerResponse;

class EndpointTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    host = std::make_unique<mcp::testing::FakeToolHost>((root() / "audit.db").string());
    // The schema makes `q` a string, so a call with `{"q": 1}` fails validation before this
    // handler runs. The order of the keys and the non-ASCII city matter: a later test compares the
    // answer's text byte for byte.
    host->registry().add(
        {.name = "find",
         .description = "Find.",
         .input_schema = {{"type", "object"},
                          {"properties", {{"q", {{"type", "string"}}}}},
                          {"additionalProperties", false}},
         .handler = [](const ToolContext&, const json& args) {
           return json{{"ok", true}, {"q", args.value("q", "")}, {"city", "Logroño €"}};
         }});
    // The permission hides this tool from the viewer token, so that token lists one tool and the
    // manager's two. Its kind makes a call wait for the user's approval, which the crowd tests use
    // to occupy server threads.
    host->registry().add({.name = "annul",
                          .input_schema = {{"type", "object"}},
                          .handler =
                              [](const ToolContext&, const json&) {
                                return json{{"ok", true}};
                              },
                          .kind = ISSUE,
                          .permission = "invoices_cancel"});
    // The manager token comes first because the test of the last use reads it back as entry 0 of
    // list_tokens().
    token = host->settings().create_token("a", "manager")["token"];
    viewer = host->settings().create_token("b", "viewer")["token"];
    protocol = std::make_unique<McpProtocol>(*host, nullptr);
    // The clock captures the fixture and reads `now` at each call, so a test moves time by
    // changing the field and never sleeps.
    endpoint = std::make_unique<McpEndpoint>(host->settings(), *protocol, [this] { return now; });
  }

  // Builds a request that passes every check by default, so a test states just what it changes. It
  // leaves content_length alone; a test about declared lengths sets it afterwards.
  HttpServerRequest request(const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& path = "/mcp", const std::string& method = "POST") {
    HttpServerRequest r;
    r.method = method;
    r.path = path;
    r.headers = {{"Host", "127.0.0.1:8790"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token}};
    for (auto& h : headers) r.headers.push_back(h);
    // The body is shared with the lambda because read_body returns a reference: the bytes must
    // live as long as any copy of the request that may still be read.
    auto stored = std::make_shared<utils::HttpServerBody>();
    stored->bytes = body;
    // The flag has to be taken before the bytes are cut. A body of MAX_BODY_BYTES + 1 is marked
    // over the cap and then trimmed to MAX_BODY_BYTES, after which its size alone would look
    // acceptable.
    stored->over_cap = body.size() > MAX_BODY_BYTES;
    if (stored->over_cap) stored->bytes.resize(MAX_BODY_BYTES);
    // The size argument is ignored, since the cap was already applied above.
    r.read_body = [stored](std::size_t) -> const utils::HttpServerBody& { return *stored; };
    return r;
  }
  HttpServerResponse post(const json& message,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return endpoint->handle(request(message.dump(), std::move(headers)));
  }
  // For calls that end in HTTP 200, which includes JSON-RPC errors such as -32602. A non-empty
  // `as` adds a second Authorization header that overrides the manager's. The status check does
  // not stop the test, so an answer with an empty body goes on to throw in the parser.
  json rpc(const std::string& method, const json& params = json::object(),
           const std::string& as = "") {
    json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    std::vector<std::pair<std::string, std::string>> headers;
    if (!as.empty()) headers.push_back({"Authorization", "Bearer " + as});
    HttpServerResponse answer = post(message, headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }
  // Matches the name exactly, so callers pass it in lower case as the endpoint writes it. An
  // absent header and an empty one both give "".
  std::string header(const HttpServerResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name) return value;
    }
    return "";
  }

  // Declared in order of dependence: members are destroyed in reverse, so the endpoint goes before
  // the protocol it was given, and both go before the host.
  std::unique_ptr<mcp::testing::FakeToolHost> host;
  std::unique_ptr<McpProtocol> protocol;
  std::unique_ptr<McpEndpoint> endpoint;
  std::string token, viewer;
  // In seconds. The rate limit test depends on it standing still between requests.
  double now = 1000.0;
};

// The smallest valid request, answered with an empty result object. It touches no tool, so the
// status it gets reflects the checks around it.
const json PING = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}};

TEST_F(EndpointTest, TheGateAdmitsOnlyKnownTokensOnMcp) {
  // The foreign Host is accepted here, although the same header on /mcp is answered 421.
  HttpServerResponse health =
      endpoint->handle(request("", {{"Host", "evil.example"}}, "/health", "GET"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, std::string(R"({"ok": true, "app": "Quorvanta", "version": ")") +
                             std::string(config::APP_VERSION) + R"(", "mcp": "/mcp"})");
  // Paths are compared with case, and a trailing slash is forgiven on /mcp but not on /health. A
  // valid token does not change the 404.
  for (const char* path : {"/MCP", "/health/", "/", ""}) {
    HttpServerResponse r = endpoint->handle(request(PING.dump(), {}, path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error": "not_found"})");
  }
  EXPECT_EQ(endpoint->handle(request(PING.dump(), {}, "/mcp/")).status, 200);
  // Another scheme, the scheme without a token, a cut scheme and an unknown token all get the same
  // 401, so the answer does not tell them apart.
  for (const std::string& auth : {std::string("Basic abc"), std::string("Bearer"),
                                  std::string("Bear"), std::string("Bearer qvk_nope")}) {
    HttpServerResponse r = post(PING, {{"Authorization", auth}});
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(header(r, "www-authenticate"), "Bearer realm=\"Quorvanta\"");
    EXPECT_NE(r.body.find("qvk_\\u2026"), std::string::npos);
  }
  // The scheme is read without regard to case, and spaces around the token are dropped.
  EXPECT_EQ(post(PING, {{"Authorization", "bearer   " + token + "  "}}).status, 200);
  // The last Authorization header decides.
  HttpServerRequest two = request(PING.dump(), {{"Authorization", "Bearer qvk_bad"}});
  EXPECT_EQ(endpoint->handle(two).status, 401);
}

TEST_F(EndpointTest, TheTransportChecksMethodTypeHostOriginAndVersion) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  };
  // These requests carry a valid token, so the status comes from the transport check named in the
  // row. A port that is not a number spoils even a local Host, a local Origin passes on another
  // port, and a content type may have parameters.
  for (const Case& c :
       std::vector<Case>{{{}, "GET", 405},
                         {{}, "DELETE", 405},
                         {{{"Content-Type", "text/plain"}}, "POST", 400},
                         {{{"Host", "evil.example"}}, "POST", 421},
                         {{{"Host", "localhost:99x"}}, "POST", 421},
                         {{{"Origin", "https://evil.example"}}, "POST", 403},
                         {{{"Origin", "http://localhost:5173"}}, "POST", 200},
                         {{{"Host", "localhost"}}, "POST", 200},
                         {{{"Content-Type", "application/json; charset=utf-8"}}, "POST", 200},
                         {{{"MCP-Protocol-Version", "2024-11-05"}}, "POST", 200},
                         {{{"MCP-Protocol-Version", "1999-01-01"}}, "POST", 400}}) {
    HttpServerResponse r = endpoint->handle(request(PING.dump(), c.headers, "/mcp", c.method));
    EXPECT_EQ(r.status, c.status) << c.method << " "
                                  << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 405) {
      EXPECT_EQ(header(r, "allow"), "POST");
    }
  }
  // The nesting limit lies between these two: 65 levels are refused as unreadable JSON, while 63
  // get through the parser and fail later for another reason.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  std::string deep_ok = std::string(63, '[') + std::string(63, ']');
  struct BodyCase {
    std::string body;
    int status;
    int code;
  };
  // The code tells how far a body got. Text that is not strict JSON, NaN and Infinity included, is
  // -32700. JSON that is no valid request is -32600, as when the id is an object, an array, a
  // fraction or null. A well-formed request for an unknown method is -32601, and that one travels
  // with status 200.
  for (const BodyCase& c :
       std::vector<BodyCase>{{"{not json", 400, -32700},
                             {deep, 400, -32700},
                             {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":NaN})", 400, -32700},
                             {R"({"jsonrpc":"2.0","id":Infinity,"method":"ping"})", 400, -32700},
                             {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, -32600},
                             {R"({"jsonrpc":"2.0","id":[7],"method":"ping"})", 400, -32600},
                             {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, -32600},
                             {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, -32600},
                             {R"({"jsonrpc":"1.0","id":{},"method":"ping"})", 400, -32600},
                             {std::string(MAX_BODY_BYTES + 1, ' '), 413, -32600},
                             {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, -32600},
                             {R"({"jsonrpc":"2.0","id":1})", 400, -32600},
                             {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", 200, -32601}}) {
    HttpServerResponse r = endpoint->handle(request(c.body));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code);
    // When the request gave no id that can be echoed, the error has to carry a null id. Bodies
    // containing `"id":1` are left out of this check.
    if (c.code == -32600 && c.body.find("\"id\":1") == std::string::npos) {
      EXPECT_TRUE(json::parse(r.body)["id"].is_null()) << c.body;
    }
  }
  // A lone surrogate is text like any other.
  const json echoed = json::parse(
      endpoint->handle(request(R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})")).body);
  // These bytes are U+FFFD in UTF-8: the surrogate cannot be encoded, so the id comes back as the
  // replacement character and the call still succeeds.
  EXPECT_EQ(echoed["id"], "\xEF\xBF\xBD");
  EXPECT_EQ(echoed["result"], json::object());
  // Read, as a batch of one item that is no request.
  EXPECT_EQ(json::parse(endpoint->handle(request(deep_ok)).body).at(0)["error"]["code"], -32600);
  // A message without an id is a notification and gets 202 with no body. The same goes for a
  // message that is itself a response, as in the last check of this test.
  HttpServerResponse note =
      endpoint->handle(request(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(endpoint->handle(request(R"({"jsonrpc":"2.0","id":3,"result":{}})")).status, 202);
}

TEST_F(EndpointTest, BatchesAreAnsweredUnderTheRevisionThatHasThem) {
  // Five items that give four answers: the notification adds none, and the others keep their
  // order. The bare 5 has no id to echo and gets null, while initialize is refused inside a batch
  // but keeps its id "i".
  const std::string batch =
      "[" + PING.dump() +
      R"(, {"jsonrpc":"2.0","method":"notifications/initialized"}, 5,)"
      R"( {"jsonrpc":"2.0","id":"i","method":"initialize"}, {"jsonrpc":"2.0","id":8,"method":"x"}])";
  // A request without the version header is treated like one for 2025-03-26, so both accept the
  // batch.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"MCP-Protocol-Version", "2025-03-26"}}}) {
    const HttpServerResponse r = endpoint->handle(request(batch, headers));
    EXPECT_EQ(r.status, 200);
    const json answers = json::parse(r.body);
    ASSERT_EQ(answers.size(), 4u) << r.body;
    EXPECT_EQ(answers[0], json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}}));
    EXPECT_EQ(answers[1]["error"]["code"], -32600);
    EXPECT_TRUE(answers[1]["id"].is_null());
    EXPECT_EQ(answers[2]["id"], "i");
    EXPECT_EQ(answers[2]["error"]["code"], -32600);
    EXPECT_EQ(answers[3]["error"]["code"], -32601);
  }
  // With nothing but notifications there is no answer to list, so the result is 202 and an empty
  // body rather than an empty array.
  const HttpServerResponse notes =
      endpoint->handle(request(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"));
  EXPECT_EQ(notes.status, 202);
  EXPECT_EQ(notes.body, "");
  // The first row fails for being empty under the revision that has batches. The other two hold a
  // valid ping and fail for their revision, one newer and one older.
  for (const auto& [body, version] :
       std::vector<std::pair<std::string, std::string>>{{"[]", "2025-03-26"},
                                                        {"[" + PING.dump() + "]", "2025-06-18"},
                                                        {"[" + PING.dump() + "]", "2024-11-05"}}) {
    const HttpServerResponse r =
        endpoint->handle(request(body, {{"MCP-Protocol-Version", version}}));
    EXPECT_EQ(r.status, 400) << body << " " << version;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], -32600);
  }
}

TEST_F(EndpointTest, EachTokenGetsTwoHundredFortyRequestsInAnySixtySeconds) {
  // The clock stands at 1000 throughout, so the 240 requests share one instant and the next is the
  // 241st of the window.
  for (int i = 0; i < 240; ++i) ASSERT_EQ(post(PING).status, 200) << i;
  HttpServerResponse limited = post(PING);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(header(limited, "retry-after"), "10");
  EXPECT_EQ(limited.body, R"({"error": "rate_limited"})");
  // The count is kept per token, so the viewer still gets through while the manager is limited.
  EXPECT_EQ(post(PING, {{"Authorization", "Bearer " + viewer}}).status, 200);
  // The window includes its far edge. At 1060 the requests made at 1000 are exactly 60 seconds old
  // and still count; at 1060.001 they have left it and the token is admitted again.
  now += 60.0;
  EXPECT_EQ(post(PING).status, 429);
  now += 0.001;
  EXPECT_EQ(post(PING).status, 200);
}

TEST_F(EndpointTest, InitializeListAndCallSpeakMcp) {
  json init =
      rpc("initialize", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}});
  // A known protocol version is echoed. An unknown one, such as 2030-01-01 below, is answered with
  // 2025-06-18 and not with an error.
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"],
            json({{"name", "Quorvanta"}, {"version", config::APP_VERSION}}));
  EXPECT_EQ(init["result"]["capabilities"], json({{"tools", {{"listChanged", false}}}}));
  // Counted in characters, not bytes. Any edit that changes the length of the instructions has to
  // change this number too.
  EXPECT_EQ(utils::char_count(init["result"]["instructions"].get<std::string>()), 1261u);
  EXPECT_EQ(rpc("initialize", {{"protocolVersion", "2030-01-01"}})["result"]["protocolVersion"],
            "2025-06-18");
  EXPECT_EQ(rpc("ping")["result"], json::object());

  // Tools are listed in the order they were registered, so index 0 is `find` and index 1 is
  // `annul`.
  json tools = rpc("tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["annotations"], json({{"readOnlyHint", true},
                                           {"destructiveHint", false},
                                           {"idempotentHint", true},
                                           {"openWorldHint", false}}));
  EXPECT_EQ(tools[1]["annotations"]["destructiveHint"], true);
  EXPECT_EQ(rpc("tools/list", json::object(), viewer)["result"]["tools"].size(), 1u);

  json called = rpc("tools/call", {{"name", "find"}, {"arguments", {{"q", "a"}}}})["result"];
  EXPECT_EQ(called["isError"], false);
  // The text is the structured content in compact form, with keys in the handler's order and the
  // accented letters and euro sign left unescaped.
  EXPECT_EQ(called["content"][0]["text"], R"({"ok":true,"q":"a","city":"Logroño €"})");
  EXPECT_EQ(json::parse(called["content"][0]["text"].get<std::string>()),
            called["structuredContent"]);
  // Arguments that break the tool's schema, and a tool name nobody registered, come back as tool
  // results with isError set. They are not JSON-RPC errors, so `result` is present.
  json invalid = rpc("tools/call", {{"name", "find"}, {"arguments", {{"q", 1}}}})["result"];
  EXPECT_EQ(invalid["isError"], true);
  EXPECT_TRUE(
      invalid["content"][0]["text"].get<std::string>().starts_with("Input validation error: "));
  json unknown = rpc("tools/call", {{"name", "ghost"}})["result"];
  EXPECT_EQ(unknown["structuredContent"]["reason"], "unknown_tool");
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(host->audit().list()["total"], 1);  // the valid call only

  // A missing name, or arguments that are not an object, make the call itself malformed, so these
  // two are JSON-RPC errors and carry no tool result.
  EXPECT_EQ(rpc("tools/call", {{"arguments", json::object()}})["error"]["code"], -32602);
  EXPECT_EQ(rpc("tools/call", {{"name", "find"}, {"arguments", {1}}})["error"]["code"], -32602);
  // Calls the protocol directly, past the token check of the endpoint. With empty objects in place
  // of a caller, the tool is refused as unauthorized, in the Spanish wording.
  EXPECT_EQ(protocol->call_tool("find", json::object(), json::object())["structuredContent"],
            config::worded_refusal({{"ok", false}, {"reason", "unauthorized"}}, "es"));
}

TEST_F(EndpointTest, RefusedRequestsDoNotStampTheLastUse) {
  // The token is unknown, so the request ends in 401 and neither of the two stored tokens may be
  // marked as used.
  post(PING, {{"Authorization", "Bearer qvk_x"}});
  for (const json& record : host->settings().list_tokens())
    EXPECT_TRUE(record["last_used_at"].is_null());
  post(PING);
  EXPECT_FALSE(host->settings().list_tokens()[0]["last_used_at"].is_null());
}

// What the transport answers by the body's declared length and how it arrived, before the body
// is parsed.
TEST_F(EndpointTest, BodiesTooLargeOrCutShortAreRefusedBeforeParsing) {
  // `declared` becomes the request's content length, the two flags describe how reading the body
  // ended, and `read` says whether the endpoint may ask for the body at all.
  struct Case {
    const char* name;
    std::optional<std::size_t> declared;
    bool timed_out;
    bool failed;
    int status;
    int code;
    bool read;
  };
  // The first two rows are refused from the declared length alone, with the body unread; 1 << 40
  // is 1,099,511,627,776 bytes. In the third row both flags are set and the timeout decides,
  // giving 408. A failure without a timeout is 400.
  const Case cases[] = {
      {"a terabyte declared", std::size_t{1} << 40, false, false, 413, -32600, false},
      {"one byte over the limit declared", MAX_BODY_BYTES + 1, false, false, 413, -32600, false},
      {"cut short by the server's limits", 100, true, true, 408, -32000, true},
      {"broken by the peer", 100, false, true, 400, -32700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerRequest r = request(PING.dump());
    r.content_length = c.declared;
    utils::HttpServerBody body;
    body.timed_out = c.timed_out;
    body.failed = c.failed;
    bool read = false;
    // Replaces the fixture's reader to record whether it was called. The body it returns has no
    // bytes, so the status can come only from the flags and the declared length.
    r.read_body = [&](std::size_t) -> const utils::HttpServerBody& {
      read = true;
      return body;
    };
    const HttpServerResponse answer = endpoint->handle(r);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], c.code);
    EXPECT_EQ(read, c.read);
  }
}

// A POST of undeclared length on the wire: without either header it has no body, so it is
// answered 411 and the request after it on the connection is answered too; a chunked one is
// answered 411 and its unread body closes the connection.
TEST_F(EndpointTest, ABodyOfUndeclaredLengthIsAnswered411) {
  // Port 0 lets the system pick a free one, which server.port() reports once the server has
  // started.
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer " +
      token + "\r\n";
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    RawConnection peer(server.port());
    // No length is declared, so the ping text is not a body. The server takes it, joined to the
    // GET line behind it, as the next request line and answers 400.
    peer.send(head + "\r\n" + PING.dump() + health);
    const std::string refused = peer.answer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 411", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << refused;
    // The bytes after the head are the next request's: this one is no request at all.
    EXPECT_EQ(peer.answer().rfind("HTTP/1.1 400", 0), 0u);
  }
  {
    RawConnection peer(server.port());
    // With nothing between the two heads, the connection stays usable after the 411 and the health
    // request gets its own answer.
    peer.send(head + "\r\n" + health);
    EXPECT_EQ(peer.answer().rfind("HTTP/1.1 411", 0), 0u);
    const std::string next = peer.answer();
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
    EXPECT_NE(next.find("\"mcp\""), std::string::npos) << next;
  }
  {
    RawConnection peer(server.port());
    // Here a body does follow, and the server leaves it unread. It could not tell where the next
    // request begins, so it closes, and the health request behind it gets no answer.
    peer.send(head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + health);
    const std::string refused = peer.answer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 411", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
    EXPECT_EQ(peer.answer(), "");
  }
  server.stop();
}

// Every head the server cannot read one way only is answered 400 and closes the connection
// before the request pipelined behind it runs; a PUT or PATCH of undeclared length is 411.
TEST_F(EndpointTest, AnUnreadableHeadClosesBeforeTheNextRequest) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + fields + "\r\n";
  // The heads are aimed at /health because it answers without a token, which leaves the form of
  // the head as the thing being judged.
  qv::testing::expect_heads_read_one_way(
      server.port(), qv::testing::request_head_cases("/health", fields), health, "HTTP/1.1 200");
  // The head carries a valid token and content type, so the missing length is what remains to
  // refuse.
  qv::testing::expect_undeclared_lengths_refused(
      server.port(), "/mcp",
      fields + "Content-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n", health);
  server.stop();
}

// A body is read only by the route that owns it, after its token: posted to a path that encodes
// a line end, 256 MiB are answered 400 from the head alone, as the call without a token is 401.
TEST_F(EndpointTest, ALargeBodyNoRouteTakesIsNeverHeld) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  // The fields hold no Authorization, so the call to /mcp is expected to end in 401.
  qv::testing::expect_large_bodies_never_held(server.port(), "/mcp", fields, "HTTP/1.1 401",
                                              "GET /health HTTP/1.1\r\n" + fields + "\r\n");
  server.stop();
}

// Whatever no rule reads without a token is answered and closed before its body is sent, and
// never asked for it with a "100 Continue"; the call with its token is.
TEST_F(EndpointTest, ABodyNoRuleReadsIsNeverAskedFor) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  qv::testing::expect_answered_before_the_body(
      server.port(), qv::testing::bodies_refused_from_the_head("/mcp", "/health", fields),
      "GET /health HTTP/1.1\r\n" + fields + "\r\n");
  const std::string call = PING.dump();
  // The head and the body are passed separately because the body must wait for the server's "100
  // Continue". Content-Length is the exact size of `call`, so the request is complete once that is
  // sent.
  qv::testing::expect_continue_when_the_body_is_read(
      server.port(),
      "POST /mcp HTTP/1.1\r\n" + fields + "Authorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
          "Content-Length: " +
          std::to_string(call.size()) + "\r\nExpect: 100-continue\r\n\r\n",
      call, "HTTP/1.1 200");
  server.stop();
}

// One answer per head, whatever its body holds; a Connection field is read as a token list.
TEST_F(EndpointTest, EachHeadIsAnsweredOnceAndClosesWhenAsked) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + fields + "\r\n";
  qv::testing::expect_one_answer_per_head(server.port(), "/health", fields, health,
                                          {"GET", "HEAD", "OPTIONS"});
  qv::testing::expect_close_when_asked(server.port(), "/health", fields, health);
  server.stop();
}

// The agent server's answers go whole whatever Range a peer asks.
TEST_F(EndpointTest, AnAnswerGoesWholeWhateverTheRange) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string fields = "Host: 127.0.0.1\r\n";
  qv::testing::expect_answers_whole(server.port(), "/health", fields,
                                    "GET /health HTTP/1.1\r\n" + fields + "\r\n");
  server.stop();
}

// The server's resident memory, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Calls whose bodies are as large as allowed and made of the smallest objects, ten in a row and
// forty at once from eight tokens: once answered, the server's memory is within 64 MiB of what
// it was before them (it once kept some 250 MB of each on every thread that served one).
TEST_F(EndpointTest, LargeCallsLeaveTheMemoryAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory in its quarantine";
#endif
  // Answers with the number of items it received, which shows that the whole body was parsed and
  // reached the tool.
  host->registry().add({.name = "take",
                        .input_schema = {{"type", "object"}},
                        .handler = [](const ToolContext&, const json& args) {
                          return json{{"ok", true}, {"items", args["items"].size()}};
                        }});
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  const std::string head =
      "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", "
      "\"params\": {\"name\": \"take\", \"arguments\": {\"items\": [";
  std::string body = head;
  std::size_t items = 0;
  // A step adds at most 8 bytes: a comma and the 7 of `{"a":1}`. The last one starts more than 16
  // below the limit and so ends more than 8 below it, which leaves room for the 4 closing
  // characters.
  while (body.size() + 16 < MAX_BODY_BYTES) {
    body += items++ == 0 ? "{\"a\":1}" : ",{\"a\":1}";
  }
  body += "]}}}";
  // Sends without waiting for the answer, so that the later loop can have forty calls under way
  // together.
  auto call = [&](RawConnection& peer, const std::string& bearer) {
    peer.send(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
        bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // Skips the four bytes of the blank line that ends the head and parses the rest. A result
  // without `items` gives 0, which never equals the count sent.
  auto taken = [&](RawConnection& peer) {
    const std::string answer = peer.answer();
    const json message = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    return message["result"]["structuredContent"].value("items", std::size_t{0});
  };
  {
    // One small call before measuring, so that what the server takes up to serve its first request
    // belongs to the baseline. The large body is already built and counts there too.
    RawConnection warm(server.port());
    warm.send(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(PING.dump().size()) + "\r\n\r\n" +
        PING.dump());
    ASSERT_EQ(warm.answer().rfind("HTTP/1.1 200", 0), 0u);
  }
  const std::size_t idle = resident_bytes();
  constexpr std::size_t MARGIN = std::size_t{64} << 20;
  // Each answer is read before the next connection opens, so these ten calls never overlap.
  for (int i = 0; i < 10; ++i) {
    RawConnection peer(server.port());
    call(peer, token);
    EXPECT_EQ(taken(peer), items);
  }
  EXPECT_LE(resident_bytes(), idle + MARGIN) << "idle " << idle;
  std::vector<std::string> tokens;
  for (int t = 0; t < 8; ++t) {
    tokens.push_back(host->settings().create_token("t" + std::to_string(t), "manager")["token"]);
  }
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < 40; ++i) {
    // The forty calls are spread over the eight tokens, five for each, and all are sent before any
    // answer is read.
    call(*peers.emplace_back(std::make_unique<RawConnection>(server.port())), tokens[i % 8]);
  }
  for (auto& peer : peers) EXPECT_EQ(taken(*peer), items);
  // Measured while the forty connections are still open, so what the server keeps for them has to
  // fit in the margin as well.
  EXPECT_LE(resident_bytes(), idle + MARGIN) << "idle " << idle;
  server.stop();
}

// The agent server on 127.0.0.1 beside 64 peers without a token that never finish their heads or
// bodies, and tokens that park approvals: past eight waiting for the user a token is refused at
// once, waits never take the reserved threads, and another token's calls are answered.
class McpCrowdTest : public EndpointTest {
 protected:
  static std::string post_text(const std::string& bearer, const json& message) {
    const std::string body = message.dump();
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " +
           bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The number serves as the id and as an argument, so calls with different numbers are different
  // actions to approve.
  static json call(int n) {
    return {{"jsonrpc", "2.0"},
            {"id", n},
            {"method", "tools/call"},
            {"params", {{"name", "annul"}, {"arguments", {{"n", n}}}}}};
  }
  // The body of one answer read from `peer`.
  static std::string answer_body(RawConnection& peer) {
    const std::string answer = peer.answer();
    const std::size_t head_end = answer.find("\r\n\r\n");
    // An answer without a complete head gives "", which json::parse rejects, so a closed
    // connection shows up as a failed test.
    return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
  }
  // Blocks until `count` approvals wait for the user (a minute at most: a broken test fails).
  bool pending_reach(std::size_t count) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Asks for at least `count`, so callers that need the exact number compare it themselves. The
    // broker is read in the same process, without a request that would take a server thread.
    while (host->broker().pending().size() < count) {
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// 600 peers without a token that never finish their heads, from the one address every agent
// comes from, replaced by new ones: each newcomer lets the longest waiting go, so a token's
// calls beside them are answered every time.
TEST_F(McpCrowdTest, ACrowdOfSlowHeadsLeavesATokensCallsAnswered) {
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      // The head breaks off inside a field name, so the server can neither answer it nor look for
      // a token.
      crowd.emplace_back(std::make_unique<RawConnection>(server.port()))
          ->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz");
    }
    // Sent after each 200 newcomers, with the earlier peers still connected, so it has to get in
    // beside 200, 400 and then 600 of them.
    RawConnection agent(server.port());
    agent.send(post_text(viewer, PING));
    EXPECT_EQ(json::parse(answer_body(agent))["id"], PING["id"]);
  }
  // Let go (or, on a slow machine, past the head deadline): none still waits.
  const std::size_t share = utils::HttpServerOptions{}.max_waiting_per_address;
  // The newest `share` peers may rightly still be waiting, so they are not read. Adding on the
  // left, rather than subtracting from the size, keeps the unsigned arithmetic from wrapping if
  // the crowd were smaller than the share.
  for (std::size_t i = 0; i + share < crowd.size(); ++i) {
    const std::string answer = crowd[i]->answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503") || answer.starts_with("HTTP/1.1 408")) << i;
  }
  server.stop();
}

// Large calls waiting for a turn while four hold theirs on approvals wait as calls for an
// approval do, never on the reserved threads: past those, they are told 503 at once, another
// token's call is answered, and the ones that wait run once the turns are given back.
TEST_F(McpCrowdTest, LargeCallsWaitingForATurnLeaveTheReservedThreads) {
  // Long enough that a parked call ends because the test resolves it and not because its wait ran
  // out.
  host->wait_seconds = 600;
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  // Spaces after the message make its body large without changing it.
  auto large = [this](const json& message) {
    const std::string body = message.dump() + std::string(LARGE_BODY_BYTES, ' ');
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " +
           token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<std::unique_ptr<RawConnection>> parked;
  for (int i = 0; i < LARGE_CALLS_AT_ONCE; ++i) {
    parked.emplace_back(std::make_unique<RawConnection>(server.port()))->send(large(call(i)));
    // Waiting after each call makes sure it has its turn and is parked before the next arrives, so
    // the turns are all taken when the loop ends.
    ASSERT_TRUE(pending_reach(parked.size()));
  }
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // Together with the parked calls this makes SERVER_THREADS large calls, more than the places
  // outside the reserved threads, so some must be turned away.
  for (std::size_t i = LARGE_CALLS_AT_ONCE; i < SERVER_THREADS; ++i) {
    waiting.emplace_back(std::make_unique<RawConnection>(server.port()))->send(large(PING));
  }
  // This has to be answered while the approvals are still unresolved: it shows a reserved thread
  // is free.
  RawConnection other(server.port());
  other.send(post_text(viewer, PING));
  EXPECT_EQ(json::parse(answer_body(other))["id"], PING["id"]);
  // Declining ends the parked calls and gives back their turns, which is what lets the waiting
  // pings run. Reading the waiting peers before this would block.
  for (const json& view : host->broker().pending()) {
    host->broker().resolve(view["id"].get<std::string>(), false);
  }
  for (auto& peer : parked) {
    EXPECT_EQ(json::parse(answer_body(*peer))["result"]["structuredContent"]["state"], "declined");
  }
  std::size_t answered = 0;
  for (auto& peer : waiting) {
    const std::string answer = peer->answer();
    if (answer.starts_with("HTTP/1.1 200")) {
      ++answered;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    }
  }
  // Every place left beside the reserved threads waited and ran; the other token's call, done
  // while the last ones arrived, may have freed one more place.
  EXPECT_GE(answered, SERVER_THREADS - RESERVED_THREADS - LARGE_CALLS_AT_ONCE);
  // At least one of them must have been refused, or the reserved threads would have been used for
  // waiting.
  EXPECT_LT(answered, waiting.size());
  server.stop();
}

TEST_F(McpCrowdTest, SlowPeersAndParkedApprovalsLeaveAnotherTokenAnswered) {
  host->wait_seconds = 600;
  McpHttpServer server(*host, nullptr, 0);
  server.start();
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Two peers per pass make 64. One stops inside its head; the other completes its head without a
  // token and sends 1 of 100000 declared bytes, yet gets its 401 without the rest.
  for (int i = 0; i < 32; ++i) {
    slow.emplace_back(std::make_unique<RawConnection>(server.port()))
        ->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty");
    RawConnection& body = *slow.emplace_back(std::make_unique<RawConnection>(server.port()));
    body.send(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{");
    EXPECT_EQ(body.answer().rfind("HTTP/1.1 401", 0), 0u);
  }
  std::vector<std::unique_ptr<RawConnection>> parked;
  for (std::size_t i = 0; i < MAX_PENDING_PER_TOKEN; ++i) {
    parked.emplace_back(std::make_unique<RawConnection>(server.port()))
        ->send(post_text(token, call(static_cast<int>(i))));
    // The approvals are counted one by one, so the token is surely at its limit before the next
    // loop expects refusals.
    ASSERT_TRUE(pending_reach(i + 1));
  }
  // Each of these is answered at once with a refusal inside a tool result. The count checked after
  // the loop shows that none of them left an approval behind.
  for (int i = static_cast<int>(MAX_PENDING_PER_TOKEN); i < 60; ++i) {
    RawConnection refused(server.port());
    refused.send(post_text(token, call(i)));
    const json answer = json::parse(answer_body(refused));
    EXPECT_EQ(answer["result"]["structuredContent"]["reason"], "too_many_pending_confirmations");
  }
  EXPECT_EQ(host->broker().pending().size(), MAX_PENDING_PER_TOKEN);
  // Four more tokens park as many: every thread that slow peers may hold now waits for the
  // user, so a further call is answered at once, its action left waiting.
  for (int t = 0; t < 4; ++t) {
    // The four tokens share a name but are counted apart: each parks its own full share.
    const std::string more = host->settings().create_token("more", "manager")["token"];
    for (std::size_t i = 0; i < MAX_PENDING_PER_TOKEN; ++i) {
      parked.emplace_back(std::make_unique<RawConnection>(server.port()))
          ->send(post_text(more, call(static_cast<int>(i))));
      ASSERT_TRUE(pending_reach(parked.size()));
    }
  }
  // Five tokens with MAX_PENDING_PER_TOKEN calls each fill the places exactly; at eight per token
  // that is 40. If either constant changes, the number of tokens above has to follow.
  ASSERT_EQ(parked.size(), SERVER_THREADS - RESERVED_THREADS);
  // A new token has nothing pending, so its own limit cannot be the reason it is not made to wait.
  // Its approval stays with the broker and is declined with the others below.
  const std::string last = host->settings().create_token("last", "manager")["token"];
  RawConnection at_once(server.port());
  at_once.send(post_text(last, call(0)));
  EXPECT_EQ(json::parse(answer_body(at_once))["result"]["structuredContent"]["status"],
            "awaiting_user_confirmation");

  // Both messages go over this one connection in turn, so it also has to stay open after the first
  // answer.
  RawConnection other(server.port());
  for (const json& message :
       {PING, json{{"jsonrpc", "2.0"},
                   {"id", 8},
                   {"method", "tools/call"},
                   {"params", {{"name", "find"}, {"arguments", {{"q", "x"}}}}}}}) {
    other.send(post_text(viewer, message));
    const json answer = json::parse(answer_body(other));
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["id"], message["id"]);
  }
  // A terabyte declared with a valid token: refused before a byte of it is read.
  RawConnection huge(server.port());
  huge.send(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer " +
      viewer + "\r\nContent-Length: 1000000000000\r\n\r\n");
  EXPECT_EQ(huge.answer().rfind("HTTP/1.1 413", 0), 0u);

  // Declining is what releases the parked calls: each still has its request open and receives
  // "declined" as the answer to it. The answers are read before the server stops.
  for (const json& view : host->broker().pending()) {
    host->broker().resolve(view["id"].get<std::string>(), false);
  }
  for (auto& peer : parked) {
    const json answer = json::parse(answer_body(*peer));
    EXPECT_EQ(answer["result"]["structuredContent"]["state"], "declined");
  }
  server.stop();
}

}  // namespace
}  // namespace qv::mcp
