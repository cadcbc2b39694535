// A front on 127.0.0.1 before a hub of the test: each request passes to the hub with the device's
// headers and the hub's answer comes back, unless the test's `intercept` answers the request
// itself; `answered` sees the hub's answer, and may change it, before it goes back.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qv::testing {

class HubFront {
 public:
  // True when it answered the request itself.
  using Intercept = std::function<bool(const httplib::Request&, httplib::Response&)>;
  using Answered = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HubFront(int hub_port, Intercept intercept = {}, Answered answered = {})
      : hub_port_(hub_port), intercept_(std::move(intercept)), answered_(std::move(answered)) {
    const auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      if (intercept_ && intercept_(req, res)) return;
      httplib::Client hub("127.0.0.1", hub_port_);
      hub.set_tcp_nodelay(true);
      httplib::Headers headers;
      for (const char* name : {"Authorization", "X-Device-Id", "X-Device-Secret"}) {
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
      }
      const auto answer = req.method == "GET"
                              ? hub.Get(req.target, headers)
                              : hub.Post(req.target, headers, req.body, "application/json");
      res.status = answer ? answer->status : 502;
      res.set_content(answer ? answer->body : "", "application/json");
      if (answered_) answered_(req, res);
    };
    // Small answers go out at once, never held back for the peer's acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HubFront() {
    server_.stop();
    thread_.join();
  }
  HubFront(const HubFront&) = delete;
  HubFront& operator=(const HubFront&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int hub_port_;
  Intercept intercept_;
  Answered answered_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qv::testing
