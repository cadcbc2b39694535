// The self-hosted hub: the HTTP transport over the dispatcher and the `--hub` command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "utils/http_server.h"

namespace qv::hub {

class HubCore;
class HubDispatcher;

inline constexpr int DEFAULT_PORT = 8787;
// The longest one request may take to arrive whole (headers and body) at any pace.
inline constexpr std::chrono::milliseconds HUB_REQUEST_DEADLINE{30000};
// Past the deadline a body is read on, and an answer is written, while it moves at least this
// many bytes a second over each window: a store on a slow uplink is served to the end, a peer
// that stalls or dribbles is cut off.
inline constexpr std::size_t HUB_MIN_RATE = 1024;
inline constexpr std::chrono::milliseconds HUB_RATE_WINDOW{10000};
// Connection threads (of 16) that peers slow to send or to read never hold.
inline constexpr std::size_t HUB_RESERVED_THREADS = 4;
// The longest the head of a request may take to arrive; heads take no connection thread.
inline constexpr std::chrono::milliseconds HUB_HEAD_DEADLINE{10000};
// A body of at most this size arrives with its head, off the connection threads. A body that
// needs no device secret (a registration) may be no larger and must declare its length: only a
// device's checked push or hand-over is read at the slow pace.
inline constexpr std::size_t HUB_SMALL_BODY = 16384;

struct HubServerOptions {
  std::chrono::milliseconds request_deadline = HUB_REQUEST_DEADLINE;
  std::size_t min_rate = HUB_MIN_RATE;
  std::chrono::milliseconds rate_window = HUB_RATE_WINDOW;
  // The address of the one proxy whose X-Forwarded-For names the client (the last address in
  // it, the one that proxy added); empty: the connecting peer is the client.
  std::string trusted_proxy;
};

// One request of the transport from `client` (the address the registration limit counts): a
// body with credentials its headers already refuse is not read (the refusal is answered and the
// connection closed), a body without device credentials bounded by HUB_SMALL_BODY, the body read
// and bounded, one the hub stopped waiting for answered 408, bad JSON refused before the
// dispatcher, the dispatcher's answer written as UTF-8 JSON.
utils::HttpServerResponse handle_http(const HubDispatcher& dispatcher,
                                      const utils::HttpServerRequest& request,
                                      const std::string& client);

// The client a request comes from: the connecting peer, or when the peer is `trusted_proxy`
// the last address of its X-Forwarded-For (the peer itself when that is missing or no address).
std::string client_address(const utils::HttpServerRequest& request,
                           const std::string& trusted_proxy);

// The hub's HTTP server over one core and one token (tenant "default"). A request has the
// deadline to arrive whole at any pace (408 for a body still arriving then below the minimum
// rate), its head HUB_HEAD_DEADLINE; heads, and small bodies with the right token, arrive off the
// connection threads; answers must drain at the minimum rate; a few connection threads stay free
// for peers that send and read promptly.
class HubHttpServer {
 public:
  HubHttpServer(HubCore& core, const std::string& token, HubServerOptions options = {});
  ~HubHttpServer();
  // Binds at once; std::system_error when it cannot. Answers the port bound.
  int bind(const std::string& host, int port);
  void serve();
  // Serves on a thread named "quorvanta-hub".
  void start();
  void stop();
  int port() const;

 private:
  std::unique_ptr<HubDispatcher> dispatcher_;
  std::unique_ptr<utils::HttpServer> server_;
};

// `--hub` mode: the arguments after the program's name ("--hub" anywhere among them);
// --request-timeout SECONDS sets the request deadline, --trusted-proxy ADDR the proxy whose
// X-Forwarded-For names the client; --hand-over DEVICE [--role R] [--store-code C]
// [--replaces OLD] prints a claim code instead of serving (hand_over_command). Exit codes: 0
// after SIGINT/SIGTERM or --help, 1 when it cannot start, 2 for usage or a token shorter than 8
// characters. A file of hub.db (its write gate, its companions) that is no regular file of this
// user is thrown (utils::UnusableLockFile), for the caller to refuse the start by name.
int main_(const std::vector<std::string>& args);

}  // namespace qv::hub
