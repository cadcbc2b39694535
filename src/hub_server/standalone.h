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
// The longest one request may take to arrive whole (headers and body).
inline constexpr std::chrono::milliseconds HUB_REQUEST_DEADLINE{30000};
// Connection threads (of 16) that peers slow to send never hold.
inline constexpr std::size_t HUB_RESERVED_THREADS = 4;

// One request of the transport: the body read and bounded, bad JSON refused before the
// dispatcher, the dispatcher's answer written as UTF-8 JSON.
utils::HttpServerResponse handle_http(const HubDispatcher& dispatcher,
                                      const utils::HttpServerRequest& request);

// The hub's HTTP server over one core and one token (tenant "default"). A request has
// `request_deadline` to arrive whole (408 for a body still arriving then); a few connection
// threads stay free for peers that send their requests promptly.
class HubHttpServer {
 public:
  HubHttpServer(HubCore& core, const std::string& token,
                std::chrono::milliseconds request_deadline = HUB_REQUEST_DEADLINE);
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
// --request-timeout SECONDS sets the request deadline; --hand-over DEVICE [--role R]
// [--store-code C] prints a claim code instead of serving (hand_over_command). Exit
// codes: 0 after SIGINT/SIGTERM or --help, 1 when it cannot start, 2 for usage or a token
// shorter than 8 characters.
int main_(const std::vector<std::string>& args);

}  // namespace qv::hub
