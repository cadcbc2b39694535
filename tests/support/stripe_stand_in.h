// A stand-in for Stripe's REST API: HTTPS on 127.0.0.1 with a test CA made at test time. It
// checks the Bearer key of every request (an unknown key gets 401), refuses a key the paths it
// may not read (403), answers an empty list for a list path and not found for any object, and
// plays scripted answers for a path (an error body, a page that is not JSON, a dropped
// connection, an answer held until the test releases it).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/stripe/stripe_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace qv::testing {

struct StripeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hold = false;  // the answer waits until release() is called
  bool drop = false;  // the connection breaks in the middle of the answer
};

struct StripeRequest {
  std::string method;
  std::string path;    // under /v1, as Stripe's paths are written ("/payment_links")
  std::string target;  // the path with its query, exactly as sent
  std::string body;
  httplib::Headers headers;
};

class StripeStandIn {
 public:
  // The lists it serves; every other path names an object it does not hold.
  inline static const std::set<std::string> LIST_PATHS = {
      "/payment_links",   "/events",        "/customers", "/checkout/sessions",
      "/payment_intents", "/setup_intents", "/charges",   "/balance_transactions"};

  // `folder` receives the CA bundle.
  explicit StripeStandIn(const std::filesystem::path& folder)
      : ca_("Stand-in Stripe Test CA"),
        server_cert_(ca_.issue({.subject = {{"CN", "127.0.0.1"}}}, "IP:127.0.0.1")),
        server_key_(test_key()),
        server_(server_cert_.get(), server_key_.get()) {
    ca_bundle_ = folder / "stripe_stand_in_ca.pem";
    write_file(ca_bundle_, TestCa::pem_of(ca_.certificate()));
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    server_.Get(R"(/v1/.*)", handle);
    server_.Post(R"(/v1/.*)", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~StripeStandIn() {
    release();
    server_.stop();
    thread_.join();
  }

  // A base address on 127.0.0.1 where nothing listens.
  static std::string unreachable_base() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return "https://127.0.0.1:" + std::to_string(port) + "/v1";
  }

  std::string api_base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  services::stripe_service::StripeEndpoint endpoint() const {
    return {.api_base = api_base(), .ca_bundle_path = ca_bundle_.string()};
  }

  // A key Stripe accepts; it may read everything but the `forbidden` paths.
  void accept_key(const std::string& key, std::set<std::string> forbidden = {}) {
    std::lock_guard lock(mutex_);
    keys_[key] = std::move(forbidden);
  }
  // From now on `path` answers `reply`, whatever the key.
  void script(const std::string& path, StripeReply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path] = std::move(reply);
  }

  std::vector<StripeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const StripeRequest& request : requests()) out.push_back(request.path);
    return out;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static std::string error_body(const std::string& type, const std::string& message,
                                const std::string& code = "") {
    nlohmann::json error = {{"message", message}, {"type", type}};
    if (!code.empty()) error["code"] = code;
    return nlohmann::json{{"error", error}}.dump();
  }

  // Stripe's own answer: the key first, then what the path names.
  StripeReply stripe_answer(const std::string& path, const std::string& authorization) const {
    const std::string bearer = "Bearer ";
    const std::string key =
        authorization.rfind(bearer, 0) == 0 ? authorization.substr(bearer.size()) : "";
    const auto known = keys_.find(key);
    if (known == keys_.end()) {
      return {.status = 401,
              .body = error_body("invalid_request_error",
                                 "Invalid API Key provided: " + key.substr(0, 8) + "****")};
    }
    if (known->second.contains(path)) {
      return {.status = 403,
              .body = error_body("invalid_request_error",
                                 "The provided key does not have the required permissions for "
                                 "this endpoint.")};
    }
    if (!LIST_PATHS.contains(path)) {
      return {.status = 404,
              .body = error_body("invalid_request_error", "No such object: " + path,
                                 "resource_missing")};
    }
    return {.body = nlohmann::json{{"object", "list"},
                                   {"data", nlohmann::json::array()},
                                   {"has_more", false},
                                   {"url", "/v1" + path}}
                        .dump()};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    StripeReply reply;
    {
      std::unique_lock lock(mutex_);
      const std::string path = req.path.substr(3);  // without "/v1"
      seen_.push_back({req.method, path, req.target, req.body, req.headers});
      const auto scripted = scripted_.find(path);
      reply = scripted != scripted_.end()
                  ? scripted->second
                  : stripe_answer(path, req.get_header_value("Authorization"));
      changed_.notify_all();
      if (reply.hold) changed_.wait(lock, [&] { return released_; });
    }
    res.status = reply.status;
    if (reply.drop) {
      const std::string body = reply.body.empty() ? std::string(200, 'x') : reply.body;
      res.set_content_provider(body.size() * 2, reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
      return;
    }
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  }

  TestCa ca_;
  utils::Certificate server_cert_;
  utils::PrivateKey server_key_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::filesystem::path ca_bundle_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, std::set<std::string>> keys_;
  std::map<std::string, StripeReply> scripted_;
  std::vector<StripeRequest> seen_;
  bool released_ = false;
};

}  // namespace qv::testing
