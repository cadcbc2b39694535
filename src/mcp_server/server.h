// The agent server's door: the MCP protocol (JSON-RPC 2.0 over stateless Streamable HTTP, one
// JSON answer per POST) behind a gate that admits only /mcp with a known bearer token within a
// per-token rate limit, and /health; and the HTTP server on 127.0.0.1 that carries them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/http_server.h"
#include "utils/json_fwd.h"

namespace qv::mcp {

class AgentBridge;
class McpSettings;
class ToolHost;

// The only address the server binds: a constant, never a setting.
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int RATE_LIMIT_PER_MINUTE = 240;
inline constexpr double RATE_WINDOW_SECONDS = 60.0;
inline constexpr std::size_t MAX_BODY_BYTES = 4u << 20;
// The values parsed from a body take many times its size: calls whose bodies are larger than
// this are parsed and run LARGE_CALLS_AT_ONCE at a time, the others wait their turn.
inline constexpr std::size_t LARGE_BODY_BYTES = 256 * 1024;
inline constexpr std::ptrdiff_t LARGE_CALLS_AT_ONCE = 4;
// A turn not had within this (large calls waiting for an approval hold theirs) is answered 503.
inline constexpr std::chrono::seconds LARGE_CALL_WAIT{30};
// Connection threads: every tool call runs on one and may wait up to 45 s for an approval.
inline constexpr std::size_t SERVER_THREADS = 48;
// Of them, the ones that peers slow to send or to read, and calls waiting for an approval, never
// hold: a token holder's call always finds one.
inline constexpr std::size_t RESERVED_THREADS = 8;
// The longest a request's head may take (heads take no thread), a request to arrive whole, and
// a pause of a peer that sends or reads; past the deadline a body, and at all times an answer,
// must move at least MIN_RATE bytes a second.
inline constexpr std::chrono::milliseconds HEAD_DEADLINE{10000};
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{30000};
inline constexpr std::chrono::seconds STALL_LIMIT{5};
inline constexpr std::size_t MIN_RATE = 1024;
inline constexpr std::array<std::string_view, 3> PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-06-18";
// What a request without MCP-Protocol-Version speaks.
inline constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2025-03-26";
// The one revision offered that sends JSON-RPC batches.
inline constexpr std::string_view BATCH_PROTOCOL_VERSION = "2025-03-26";

// JSON without blanks, the characters beyond ASCII as they are: what agents pay for.
std::string compact_json(const json& value);
// A JSON-RPC error message: {jsonrpc: "2.0", id, error: {code, message}}.
json rpc_error(const json& id, int code, const std::string& message);
// Whether `id` may identify a request: a string or an integer.
bool is_request_id(const json& id);

// The instructions every initialising client receives.
extern const std::string INSTRUCTIONS;

// Per key, at most `per_minute` admitted requests in any 60 seconds of the monotonic clock.
class RateLimiter {
 public:
  explicit RateLimiter(int per_minute = RATE_LIMIT_PER_MINUTE,
                       std::function<double()> clock = nullptr);
  // True and counted when `count` more requests stay within the limit; refused requests are
  // not counted, so a batch is admitted whole or not at all.
  bool allow(const std::string& key, std::size_t count = 1);

 private:
  int per_minute_;
  std::function<double()> clock_;
  std::mutex mutex_;  // guards hits_
  std::unordered_map<std::string, std::deque<double>> hits_;
};

// The MCP server: identity, tool listing for the caller's role, tool calls through dispatch.
class McpProtocol {
 public:
  McpProtocol(ToolHost& host, AgentBridge* bridge);
  // The JSON-RPC answer to one message of an authenticated caller, or nothing for a
  // notification or a client's response. `message` is a JSON object.
  std::optional<json> handle(const json& message, const json& token, std::stop_token stop = {});
  json list_tools(const json& token);
  // {content: [text], structuredContent, isError}.
  json call_tool(const std::string& name, const json& arguments, const json& token,
                 std::stop_token stop = {});

 private:
  ToolHost& host_;
  AgentBridge* bridge_;
};

// The gate and the transport: path, token, rate limit and last-use stamp, then method,
// content type, Host, Origin and protocol version, then the protocol.
class McpEndpoint {
 public:
  McpEndpoint(McpSettings& settings, McpProtocol& protocol,
              std::function<double()> clock = nullptr);
  utils::HttpServerResponse handle(const utils::HttpServerRequest& request,
                                   std::stop_token stop = {});

 private:
  utils::HttpServerResponse transport(const utils::HttpServerRequest& request, const json& token,
                                      std::stop_token stop);
  // The answers to a batch, each message handled in turn; initialize is refused inside one.
  // Every message counts against the rate limit: the POST the gate admitted is the first, and
  // a batch whose others do not fit is refused whole, before any of it runs.
  utils::HttpServerResponse batch(const json& messages, const json& token, std::stop_token stop);

  McpSettings& settings_;
  McpProtocol& protocol_;
  RateLimiter rate_;
  std::counting_semaphore<> large_calls_{LARGE_CALLS_AT_ONCE};
};

// One run of the server on 127.0.0.1; the controller builds a new one for every start.
class McpHttpServer {
 public:
  McpHttpServer(ToolHost& host, AgentBridge* bridge, int port);
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Binds on the caller's thread (a busy port throws std::system_error with EADDRINUSE) and
  // returns once the server accepts requests.
  void start();
  // Wakes the calls waiting for an approval, then ends serving. Safe twice and before start.
  void stop();
  bool running() const;
  int port() const { return port_; }
  std::string url() const;

 private:
  McpProtocol protocol_;
  McpEndpoint endpoint_;
  std::stop_source stop_;
  std::unique_ptr<utils::HttpServer> server_;
  int requested_port_;
  std::atomic<int> port_ = 0;
  std::atomic<bool> started_ = false;
};

}  // namespace qv::mcp
