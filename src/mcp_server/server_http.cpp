// The gate, the stateless Streamable HTTP transport and the HTTP server on 127.0.0.1.
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/version.h"
#include "mcp_server/registry.h"
#include "mcp_server/server.h"
#include "mcp_server/settings.h"
#include "utils/json_text.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

using utils::HttpServerRequest;
using utils::HttpServerResponse;

constexpr const char* UNAUTHORIZED_HINT =
    "Send 'Authorization: Bearer qvk_…' with a token from Quorvanta Settings > AI agents.";

// Steady time, so setting the PC's clock neither empties nor prolongs a rate window.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The gate's own answers: members separated by ", " and ": ", everything beyond ASCII escaped.
HttpServerResponse gate_answer(int status, const json& body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.status = status, .body = utils::dump_json(body), .headers = std::move(headers)};
}

// The id is null because these refusals come before a single message's id has been read.
HttpServerResponse rpc_refusal(int status, int code, const std::string& message,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  json body = {
      {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", nullptr}};
  return {.status = status, .body = compact_json(body), .headers = std::move(headers)};
}

// "name" or "name:<port>", the port made of digits.
bool host_allowed(std::string_view value, std::string_view prefix) {
  // The name must be the whole value or be followed by a colon and digits: "localhost:8080"
  // passes, "localhost.example" and "localhost:" do not. The prefix lets the same test serve Host,
  // which has no scheme, and Origin, which has one.
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    std::string base = std::string(prefix) + std::string(name);
    if (value == base) return true;
    if (value.starts_with(base + ":")) {
      std::string_view port = value.substr(base.size() + 1);
      bool digits = !port.empty();
      for (char c : port) digits = digits && utils::is_ascii_digit(c);
      if (digits) return true;
    }
  }
  return false;
}

bool json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  // Parameters are cut off, so "application/json; charset=utf-8" is accepted. Without a semicolon
  // find gives npos and substr takes the whole value.
  std::string media = value->substr(0, value->find(';'));
  return utils::ascii_lower(utils::strip(media)) == "application/json";
}

}  // namespace

RateLimiter::RateLimiter(int per_minute, std::function<double()> clock)
    : per_minute_(per_minute), clock_(clock ? std::move(clock) : monotonic_seconds) {}

// Keeps the time of each admitted request per key and counts those still inside the window, so the
// limit slides instead of resetting on the minute. The clock is read before the lock is taken; the
// map and its deques are touched only under it.
bool RateLimiter::allow(const std::string& key, std::size_t count) {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  std::deque<double>& hits = hits_[key];
  while (!hits.empty() && now - hits.front() > RATE_WINDOW_SECONDS) hits.pop_front();
  // With a limit of 240 and 239 hits, one more is admitted and two are refused. A count of 0, as a
  // batch of one message asks for, passes and records nothing.
  if (hits.size() + count > static_cast<std::size_t>(per_minute_)) return false;
  hits.insert(hits.end(), count, now);
  return true;
}

// Settings and protocol are held by reference and must outlive the endpoint.
McpEndpoint::McpEndpoint(McpSettings& settings, McpProtocol& protocol,
                         std::function<double()> clock)
    : settings_(settings), protocol_(protocol), rate_(RATE_LIMIT_PER_MINUTE, std::move(clock)) {}

HttpServerResponse McpEndpoint::handle(const HttpServerRequest& request, std::stop_token stop) {
  // Answered before the token is looked at, so a health probe needs none and uses up no one's
  // limit.
  if (request.path == "/health") {
    return gate_answer(
        200,
        {{"ok", true}, {"app", "Quorvanta"}, {"version", config::APP_VERSION}, {"mcp", "/mcp"}});
  }
  if (request.path != "/mcp" && request.path != "/mcp/") {
    return gate_answer(404, {{"error", "not_found"}});
  }
  // The last Authorization header decides.
  const std::string authorization = request.header("authorization").value_or("");
  std::optional<json> token;
  // The scheme is matched without regard to case. The second substr runs only after these seven
  // characters matched, so the header is long enough for it not to throw.
  if (utils::ascii_lower(authorization.substr(0, 7)) == "bearer ") {
    token = settings_.authenticate(utils::strip(authorization.substr(7)));
  }
  if (!token) {
    return gate_answer(401, {{"error", "unauthorized"}, {"hint", UNAUTHORIZED_HINT}},
                       {{"www-authenticate", "Bearer realm=\"Quorvanta\""}});
  }
  const std::string id = token->value("id", "");
  // Counted per token id and after authentication, so requests with an unknown token don't use up
  // a known one's limit. A refused request leaves the last-use stamp as it was.
  if (!rate_.allow(id))
    return gate_answer(429, {{"error", "rate_limited"}}, {{"retry-after", "10"}});
  settings_.touch(id);
  return transport(request, *token, stop);
}

// The header checks come before read_body, so a request refused by them costs no body read. The
// large-call turn is taken after reading and before parsing, because it is the parsed values that
// take the memory.
HttpServerResponse McpEndpoint::transport(const HttpServerRequest& request, const json& token,
                                          std::stop_token stop) {
  // A body of undeclared length is never read (a chunked one closes the connection), whatever
  // the method.
  if (request.length_required) return rpc_refusal(411, -32000, "Length Required");
  if (request.method != "POST") {
    return rpc_refusal(405, -32000, "Method not allowed.", {{"allow", "POST"}});
  }
  if (!json_content_type(request.header("content-type"))) {
    return rpc_refusal(400, -32000, "Invalid Content-Type header");
  }
  const std::optional<std::string> host = request.header("host");
  if (!host || !host_allowed(*host, "")) return rpc_refusal(421, -32000, "Invalid Host header");
  // Origin is checked only when present: browsers send it, while other clients commonly leave it
  // out.
  if (std::optional<std::string> origin = request.header("origin")) {
    if (!host_allowed(*origin, "http://")) return rpc_refusal(403, -32000, "Invalid Origin header");
  }
  const std::optional<std::string> asked = request.header("mcp-protocol-version");
  if (asked) {
    bool supported = false;
    for (std::string_view known : PROTOCOL_VERSIONS) supported = supported || *asked == known;
    if (!supported) {
      return rpc_refusal(400, -32600, "Bad Request: Unsupported protocol version " + *asked);
    }
  }
  // The default is also the revision that allows batches, so a client that sends no version header
  // may send them.
  const std::string version = asked.value_or(std::string(DEFAULT_PROTOCOL_VERSION));
  constexpr const char* TOO_LARGE = "Request body larger than 4 MiB";
  // Uses the declared length to refuse before reading. The over_cap test below covers the bytes
  // actually read.
  if (request.content_length.value_or(0) > MAX_BODY_BYTES) {
    return rpc_refusal(413, -32600, TOO_LARGE);
  }
  const utils::HttpServerBody& body = request.read_body(MAX_BODY_BYTES);
  if (body.over_cap) return rpc_refusal(413, -32600, TOO_LARGE);
  if (body.timed_out) return rpc_refusal(408, -32000, "Request timeout");
  if (body.failed) return rpc_refusal(400, -32700, "Parse error");
  // Given back once the call's values are freed: they are declared after it.
  struct Turn {
    // Stays null for a small body or a turn that was not had, so the destructor gives back only
    // what was taken, on whichever return is reached.
    std::counting_semaphore<>* taken = nullptr;
    ~Turn() {
      if (taken != nullptr) taken->release();
    }
  } turn;
  if (body.bytes.size() > LARGE_BODY_BYTES) {
    // Waiting for a turn holds the thread as waiting for an approval does: never one of those
    // kept for calls that wait for nothing.
    if (!large_calls_.try_acquire() &&
        !(utils::hold_thread_for_wait() && large_calls_.try_acquire_for(LARGE_CALL_WAIT))) {
      // Reached when the thread may not be held for a wait, or when no turn came free within
      // LARGE_CALL_WAIT.
      return rpc_refusal(503, -32000, "Too many large calls at once", {{"retry-after", "1"}});
    }
    turn.taken = &large_calls_;
  }
  json message;
  try {
    message = utils::parse_json(body.bytes,
                                {.max_bytes = MAX_BODY_BYTES, .max_depth = utils::JSON_MAX_DEPTH});
  } catch (const std::exception&) {
    return rpc_refusal(400, -32700, "Parse error");
  }
  if (message.is_array()) {
    if (version != BATCH_PROTOCOL_VERSION) {
      return rpc_refusal(400, -32600, "Invalid Request: batches are not accepted");
    }
    return batch(message, token, stop);
  }
  if (!message.is_object()) return rpc_refusal(400, -32600, "Invalid Request");
  std::optional<json> answer = protocol_.handle(message, token, stop);
  // A notification or a client's own response has no answer: 202 with neither body nor content
  // type.
  if (!answer) return {.status = 202, .content_type = "", .body = ""};
  // Only an invalid request becomes HTTP 400. Other JSON-RPC errors, such as an unknown method,
  // travel in a 200 because the exchange itself worked.
  const bool invalid = answer->contains("error") && (*answer)["error"]["code"] == -32600;
  return {.status = invalid ? 400 : 200, .body = compact_json(*answer)};
}

// Runs the messages one after another on this thread, so the answers keep the order of the
// messages. Notifications leave no entry, and the array may be shorter than the batch.
HttpServerResponse McpEndpoint::batch(const json& messages, const json& token,
                                      std::stop_token stop) {
  if (messages.empty()) return rpc_refusal(400, -32600, "Invalid Request: an empty batch");
  // If the gate's count brought the token to 237 hits, a batch of five asks for four more, reaches
  // 241 and is refused before its first message runs.
  if (!rate_.allow(token.value("id", ""), messages.size() - 1)) {
    return gate_answer(429, {{"error", "rate_limited"}}, {{"retry-after", "10"}});
  }
  json answers = json::array();
  for (const json& message : messages) {
    // A message that is no object gets its own error entry and doesn't stop the others.
    if (!message.is_object()) {
      answers.push_back(rpc_error(nullptr, -32600, "Invalid Request"));
    } else if (message.value("method", json()) == "initialize") {
      const json id = message.value("id", json());
      // The id is echoed only when it could identify a request, and is null otherwise.
      answers.push_back(rpc_error(is_request_id(id) ? id : json(), -32600,
                                  "Invalid Request: initialize cannot be part of a batch"));
    } else if (std::optional<json> answer = protocol_.handle(message, token, stop)) {
      answers.push_back(std::move(*answer));
    }
  }
  // A batch of notifications alone gets 202, not an empty array.
  if (answers.empty()) return {.status = 202, .content_type = "", .body = ""};
  return {.status = 200, .body = compact_json(answers)};
}

// endpoint_ takes a reference to protocol_, which works because the class declares protocol_ first
// and members are built in declaration order. The host and a bridge, if given, must outlive the
// server.
McpHttpServer::McpHttpServer(ToolHost& host, AgentBridge* bridge, int port)
    : protocol_(host, bridge), endpoint_(host.settings(), protocol_), requested_port_(port) {}

McpHttpServer::~McpHttpServer() { stop(); }

void McpHttpServer::start() {
  utils::HttpServerOptions options{
      .methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"},
      .threads = SERVER_THREADS,
      .body_max = MAX_BODY_BYTES,
      .read_timeout = STALL_LIMIT,
      .write_timeout = STALL_LIMIT,
      .head_deadline = HEAD_DEADLINE,
      .request_deadline = REQUEST_DEADLINE,
      .min_rate = MIN_RATE,
      .reserved_threads = RESERVED_THREADS,
      .linger = std::chrono::milliseconds(1000),
  };
  // The handler captures this, so the object must stay in place while serving; the deleted copy
  // operations help keep it so.
  server_ = std::make_unique<utils::HttpServer>(
      [this](const HttpServerRequest& request) {
        return endpoint_.handle(request, stop_.get_token());
      },
      options);
  // Bound outside the try on purpose: std::system_error is a std::runtime_error, so inside it a
  // busy port would be reported as a start timeout.
  port_ = server_->bind(HOST, requested_port_);
  try {
    server_->start("quorvanta-mcp");
  } catch (const std::runtime_error&) {
    throw std::runtime_error("mcp_server_start_timeout");
  }
}

void McpHttpServer::stop() {
  // The stop request goes first, so calls waiting on the token can end before the server is told
  // to stop. A stop_source can't be reset, and a start after this would hand out tokens already
  // stopped.
  stop_.request_stop();
  if (server_) server_->stop();
}

// Before start there is no server object, and the answer is false.
bool McpHttpServer::running() const { return server_ && server_->running(); }

// Meaningful once start has bound the port; until then port_ is 0.
std::string McpHttpServer::url() const {
  return std::string("http://") + HOST + ":" + std::to_string(port_) + "/mcp";
}

}  // namespace qv::mcp
