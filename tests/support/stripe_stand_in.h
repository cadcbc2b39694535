// A stand-in for Stripe's REST API: HTTPS on 127.0.0.1 with a test CA made at test time. It
// checks the Bearer key of every request (an unknown key gets 401), refuses a key the paths it
// may not read (403), answers an empty list for a list path and not found for any object but
// the prices and payment links it created (which it deactivates) and the Checkout Sessions a
// test adds to a link, and plays scripted answers for a path (an error body, a page that is not
// JSON, a dropped connection, an answer held until the test releases it).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "services/stripe/stripe_service.h"
#include "support/https_server.h"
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
      : https_("Stand-in Stripe Test CA", folder / "stripe_stand_in_ca.pem") {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    https_.routes().Get(R"(/v1/.*)", handle);
    https_.routes().Post(R"(/v1/.*)", handle);
    https_.start();
  }

  ~StripeStandIn() {
    release();
    https_.stop();
  }

  // A base address on 127.0.0.1 where nothing listens.
  static std::string unreachable_base() {
    return "https://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
  }
  std::string api_base() const { return https_.base_url() + "/v1"; }
  const std::filesystem::path& ca_bundle() const { return https_.ca_bundle(); }
  services::stripe_service::StripeEndpoint endpoint() const {
    return {.api_base = api_base(), .ca_bundle_path = ca_bundle().string()};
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

  // A Checkout Session of a link that GET /checkout/sessions?payment_link=... lists, newest
  // first (the last added leads).
  void add_session(const std::string& link_id, nlohmann::json session) {
    std::lock_guard lock(mutex_);
    sessions_[link_id].insert(sessions_[link_id].begin(), std::move(session));
  }
  // Whether the stand-in made that link and it still takes payments.
  bool link_active(const std::string& link_id) const {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(link_id);
    return it != links_.end() && it->second;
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
  StripeReply stripe_answer(const httplib::Request& req, const std::string& path,
                            const std::string& authorization) {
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
    if (req.method == "POST" && path == "/prices") {
      return {.body = nlohmann::json{{"id", "price_" + std::to_string(++created_)}}.dump()};
    }
    if (req.method == "POST" && path == "/payment_links") {
      const std::string id = "plink_" + std::to_string(++created_);
      links_[id] = true;
      return {.body =
                  nlohmann::json{{"id", id}, {"url", "https://buy.stripe.com/test_" + id}}.dump()};
    }
    const std::string link_prefix = "/payment_links/";
    if (req.method == "POST" && path.rfind(link_prefix, 0) == 0 &&
        links_.contains(path.substr(link_prefix.size()))) {
      links_[path.substr(link_prefix.size())] = req.body.find("active=false") == std::string::npos;
      return {.body = "{}"};
    }
    if (path == "/checkout/sessions" && req.has_param("payment_link")) {
      const auto found = sessions_.find(req.get_param_value("payment_link"));
      return {.body =
                  nlohmann::json{{"object", "list"},
                                 {"data", found == sessions_.end() ? nlohmann::json::array()
                                                                   : nlohmann::json(found->second)}}
                      .dump()};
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
                  : stripe_answer(req, path, req.get_header_value("Authorization"));
      changed_.notify_all();
      if (reply.hold) changed_.wait(lock, [&] { return released_; });
    }
    write_answer(res, reply.status, reply.body, reply.content_type, reply.drop);
  }

  HttpsServer https_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, std::set<std::string>> keys_;
  std::map<std::string, StripeReply> scripted_;
  std::vector<StripeRequest> seen_;
  bool released_ = false;
  int created_ = 0;
  std::map<std::string, bool> links_;  // id -> active
  std::map<std::string, std::vector<nlohmann::json>> sessions_;
};

}  // namespace qv::testing
