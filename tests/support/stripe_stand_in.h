// A stand-in for Stripe's REST API: HTTPS on 127.0.0.1 with a test CA made at test time. Keys
// belong to an account and a mode (a test key is test mode) and may be barred from some paths
// (401 for an unknown key, 403 for a barred path). It parses every form body into ordered
// pairs and records it with the headers; keeps the prices, payment links, customers, Checkout
// Sessions, SetupIntents, mandates, PaymentIntents and charges it made; replays an answer per
// account and idempotency key for 24 hours of its own clock (another form 400, one in flight
// 409); lists events newest first with Stripe's cursors, limit, types and created filter; and
// plays scripted faults for a path (any status, Retry-After, a page that is not JSON, a
// dropped connection, an answer held until release(), Stripe's own answer held or dropped
// after it took effect).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/stripe/stripe_service.h"
#include "support/https_server.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace qv::testing {

using StripeForm = std::vector<std::pair<std::string, std::string>>;

struct StripeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hold = false;  // the answer waits until release() is called
  bool drop = false;  // the connection breaks in the middle of the answer
  // The answer is Stripe's own (its effects kept), after the hold and before the drop.
  bool stripe = false;
  std::string retry_after;  // sent as Retry-After when not empty
  int times = 0;            // requests the script answers before it is gone; 0: every one
  bool replayed = false;    // sent with Idempotent-Replayed: true
};

struct StripeRequest {
  std::string method;
  std::string path;    // under /v1, as Stripe's paths are written ("/payment_links")
  std::string target;  // the path with its query, exactly as sent
  std::string body;
  StripeForm form;  // the body's fields, decoded, in their order
  httplib::Headers headers;
};

// The fields of a form body or query text, decoded, in their order.
inline StripeForm parse_stripe_form(const std::string& body) {
  StripeForm fields;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(start, end - start);
    const std::size_t eq = field.find('=');
    fields.emplace_back(
        httplib::detail::decode_url(field.substr(0, eq), true),
        eq == std::string::npos ? "" : httplib::detail::decode_url(field.substr(eq + 1), true));
    start = end + 1;
  }
  return fields;
}

class StripeStandIn {
 public:
  // The lists it serves; every other path names an object it does not hold.
  inline static const std::set<std::string> LIST_PATHS = {
      "/payment_links",   "/events",        "/customers", "/checkout/sessions",
      "/payment_intents", "/setup_intents", "/charges",   "/balance_transactions"};
  static constexpr int64_t IDEMPOTENCY_SECONDS = 24 * 3600;
  static constexpr const char* DEFAULT_ACCOUNT = "acct_standin";

  // `folder` receives the CA bundle.
  explicit StripeStandIn(const std::filesystem::path& folder)
      : https_("Stand-in Stripe Test CA", folder / "stripe_stand_in_ca.pem"), folder_(folder) {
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
  // The stand-in's address with the roots of another CA, which cannot verify it.
  services::stripe_service::StripeEndpoint wrong_ca_endpoint() const {
    const std::filesystem::path other = folder_ / "stripe_other_ca.pem";
    write_file(other, TestCa::pem_of(TestCa("Another Test CA").certificate()));
    return {.api_base = api_base(), .ca_bundle_path = other.string()};
  }

  // A key Stripe accepts, of `account`; it may use everything but the `forbidden` paths (and
  // the paths under them).
  void accept_key(const std::string& key, std::set<std::string> forbidden = {},
                  const std::string& account = DEFAULT_ACCOUNT) {
    std::lock_guard lock(mutex_);
    keys_[key] = {account, std::move(forbidden)};
  }
  // From now on `path` answers `reply`, whatever the key (for reply.times requests when set).
  void script(const std::string& path, StripeReply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path] = std::move(reply);
  }
  void unscript(const std::string& path) {
    std::lock_guard lock(mutex_);
    scripted_.erase(path);
  }
  // A listing whose cursor names no event answers this status (404 by default, or 400).
  void set_cursor_miss_status(int status) {
    std::lock_guard lock(mutex_);
    cursor_miss_status_ = status;
  }

  // The stand-in's clock, Unix seconds: event times and the idempotency window.
  int64_t now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(int64_t seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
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
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Waits until a request to `path` has arrived, at most `seconds`; whether one did.
  bool wait_for_request(const std::string& path, double seconds = 30) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::any_of(seen_.begin(), seen_.end(),
                         [&](const StripeRequest& request) { return request.path == path; });
    });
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
    const auto it = objects_.find(link_id);
    return it != objects_.end() && it->second.value("active", false);
  }

  // An object the stand-in holds (null when none), and a merge patch onto it.
  nlohmann::json object(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    return it == objects_.end() ? nlohmann::json() : it->second;
  }
  void patch(const std::string& id, const nlohmann::json& changes) {
    std::lock_guard lock(mutex_);
    objects_[id].merge_patch(changes);
    objects_[id]["id"] = id;
  }
  // The objects of one kind ("payment_intent", "customer", ...), oldest first.
  std::vector<nlohmann::json> objects_of(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const std::string& id : order_) {
      const nlohmann::json& found = objects_.at(id);
      if (found.value("object", "") == kind) out.push_back(found);
    }
    return out;
  }

  // The debtor signs the mandate of a setup session: a payment method and an active mandate
  // on its SetupIntent, the session complete. Answers the SetupIntent's id.
  std::string sign_setup_session(const std::string& session_id, const std::string& last4 = "3000") {
    std::lock_guard lock(mutex_);
    nlohmann::json& session = objects_.at(session_id);
    const std::string pm = make("pm", {{"object", "payment_method"},
                                       {"type", "sepa_debit"},
                                       {"sepa_debit", {{"last4", last4}, {"country", "DE"}}}});
    const std::string mandate =
        make("mandate", {{"object", "mandate"},
                         {"status", "active"},
                         {"payment_method", pm},
                         {"payment_method_details",
                          {{"type", "sepa_debit"},
                           {"sepa_debit", {{"reference", "STANDIN" + std::to_string(serial_)}}}}},
                         {"customer_acceptance", {{"accepted_at", now_}}}});
    const std::string intent = session.value("setup_intent", "");
    objects_[intent].merge_patch(
        {{"status", "succeeded"}, {"payment_method", pm}, {"mandate", mandate}});
    session["status"] = "complete";
    return intent;
  }

  // An event of `account` at the stand-in's clock (or `created`), the newest of its feed.
  std::string add_event(const std::string& type, nlohmann::json data_object,
                        const std::string& account = DEFAULT_ACCOUNT,
                        std::optional<int64_t> created = std::nullopt) {
    std::lock_guard lock(mutex_);
    const std::string id = "evt_" + std::to_string(++serial_);
    events_[account].push_back({{"id", id},
                                {"object", "event"},
                                {"type", type},
                                {"created", created.value_or(now_)},
                                {"livemode", false},
                                {"data", {{"object", std::move(data_object)}}}});
    return id;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  struct Key {
    std::string account;
    std::set<std::string> forbidden;
  };
  struct Idempotent {
    std::string method;
    std::string path;
    StripeForm form;
    StripeReply answer;
    int64_t at = 0;
    bool in_flight = true;
  };

  static std::string error_body(const std::string& type, const std::string& message,
                                const std::string& code = "") {
    nlohmann::json error = {{"message", message}, {"type", type}};
    if (!code.empty()) error["code"] = code;
    return nlohmann::json{{"error", error}}.dump();
  }
  static StripeReply missing(const std::string& what) {
    return {
        .status = 404,
        .body = error_body("invalid_request_error", "No such object: " + what, "resource_missing")};
  }
  static StripeReply ok(const nlohmann::json& body) { return {.body = body.dump()}; }
  static bool under(const std::string& path, const std::string& prefix) {
    return path == prefix || path.starts_with(prefix + "/");
  }
  static nlohmann::json metadata_of(const StripeForm& form, const std::string& prefix) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : form) {
      if (key.starts_with(prefix) && key.back() == ']') {
        out[key.substr(prefix.size(), key.size() - prefix.size() - 1)] = value;
      }
    }
    return out;
  }
  static std::string field(const StripeForm& form, const std::string& name) {
    for (const auto& [key, value] : form) {
      if (key == name) return value;
    }
    return "";
  }
  static std::vector<std::string> expansions(const StripeForm& query) {
    std::vector<std::string> out;
    for (const auto& [key, value] : query) {
      if (key.starts_with("expand[")) out.push_back(value);
    }
    return out;
  }

  // Keeps a new object under a fresh id with this prefix; answers the id.
  std::string make(const std::string& prefix, nlohmann::json body) {
    const std::string id = prefix + "_" + std::to_string(++serial_);
    body["id"] = id;
    body["created"] = now_;
    objects_[id] = std::move(body);
    order_.push_back(id);
    return id;
  }
  nlohmann::json expanded(const std::string& id) const {
    const auto it = objects_.find(id);
    return it == objects_.end() ? nlohmann::json(id) : it->second;
  }

  StripeReply list_events(const std::string& account, const StripeForm& query) {
    const std::vector<nlohmann::json>& feed = events_[account];
    std::set<std::string> types;
    int64_t limit = 10;
    int64_t created_gte = 0;
    std::string before;
    std::string after;
    for (const auto& [key, value] : query) {
      if (key.starts_with("types[")) types.insert(value);
      if (key == "limit") limit = std::clamp<int64_t>(std::stoll(value), 1, 100);
      if (key == "created[gte]") created_gte = std::stoll(value);
      if (key == "ending_before") before = value;
      if (key == "starting_after") after = value;
    }
    const auto position = [&](const std::string& id) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < feed.size(); ++i) {
        if (feed[i]["id"] == id) return i;
      }
      return std::nullopt;
    };
    // Oldest first, filtered, with their places in the feed.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < feed.size(); ++i) {
      if (!types.empty() && !types.contains(feed[i]["type"].get<std::string>())) continue;
      if (feed[i]["created"].get<int64_t>() < created_gte) continue;
      kept.push_back(i);
    }
    std::vector<std::size_t> chosen;
    bool more = false;
    const std::string cursor = before.empty() ? after : before;
    if (!cursor.empty()) {
      const std::optional<std::size_t> at = position(cursor);
      if (!at) {
        return {.status = cursor_miss_status_,
                .body = error_body("invalid_request_error", "No such event: '" + cursor + "'",
                                   "resource_missing")};
      }
      if (!before.empty()) {  // the newer ones closest to the cursor
        for (const std::size_t i : kept) {
          if (i > *at) chosen.push_back(i);
        }
        more = chosen.size() > static_cast<std::size_t>(limit);
        chosen.resize(std::min<std::size_t>(chosen.size(), limit));
        std::reverse(chosen.begin(), chosen.end());
      } else {  // the older ones, newest first
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
          if (*it < *at) chosen.push_back(*it);
        }
        more = chosen.size() > static_cast<std::size_t>(limit);
        chosen.resize(std::min<std::size_t>(chosen.size(), limit));
      }
    } else {
      chosen.assign(kept.rbegin(), kept.rend());
      more = chosen.size() > static_cast<std::size_t>(limit);
      chosen.resize(std::min<std::size_t>(chosen.size(), limit));
    }
    nlohmann::json data = nlohmann::json::array();
    for (const std::size_t i : chosen) data.push_back(feed[i]);
    return ok({{"object", "list"}, {"data", data}, {"has_more", more}, {"url", "/v1/events"}});
  }

  // Stripe's own answer once the key is accepted.
  StripeReply stripe_answer(const httplib::Request& req, const std::string& path,
                            const std::string& account, bool livemode, const StripeForm& form,
                            const StripeForm& query) {
    const bool post = req.method == "POST";
    const auto child = [&](const std::string& prefix) -> std::string {
      return path.starts_with(prefix) ? path.substr(prefix.size()) : "";
    };
    if (post && path == "/prices") {
      return ok({{"id", make("price", {{"object", "price"}, {"unit_amount", 0}})}});
    }
    if (post && path == "/payment_links") {
      const std::string id = make("plink", {{"object", "payment_link"},
                                            {"active", true},
                                            {"metadata", metadata_of(form, "metadata[")}});
      objects_[id]["url"] = "https://buy.stripe.com/test_" + id;
      return ok(objects_[id]);
    }
    if (const std::string id = child("/payment_links/"); objects_.contains(id)) {
      if (post) objects_[id]["active"] = req.body.find("active=false") == std::string::npos;
      return ok(objects_[id]);
    }
    if (path == "/checkout/sessions" && req.has_param("payment_link")) {
      const auto found = sessions_.find(req.get_param_value("payment_link"));
      return ok({{"object", "list"},
                 {"data", found == sessions_.end() ? nlohmann::json::array()
                                                   : nlohmann::json(found->second)}});
    }
    if (path == "/events" && !post) return list_events(account, query);
    if (post && path == "/customers") {
      return ok(objects_[make("cus", {{"object", "customer"},
                                      {"name", field(form, "name")},
                                      {"email", field(form, "email")},
                                      {"metadata", metadata_of(form, "metadata[")}})]);
    }
    if (post && path == "/checkout/sessions") {
      const std::string customer = field(form, "customer");
      const std::string intent =
          make("seti", {{"object", "setup_intent"},
                        {"status", "requires_payment_method"},
                        {"customer", customer},
                        {"livemode", livemode},
                        {"mandate", nullptr},
                        {"payment_method", nullptr},
                        {"metadata", metadata_of(form, "setup_intent_data[metadata][")}});
      const std::string id = make("cs", {{"object", "checkout.session"},
                                         {"mode", field(form, "mode")},
                                         {"status", "open"},
                                         {"customer", customer},
                                         {"setup_intent", intent},
                                         {"livemode", livemode},
                                         {"expires_at", now_ + 86400},
                                         {"metadata", metadata_of(form, "metadata[")}});
      objects_[id]["url"] = "https://checkout.stripe.com/c/pay/" + id;
      return ok(objects_[id]);
    }
    if (const std::string rest = child("/checkout/sessions/"); !rest.empty()) {
      const bool expire = post && rest.ends_with("/expire");
      const std::string id = expire ? rest.substr(0, rest.size() - 7) : rest;
      if (!objects_.contains(id)) return missing(id);
      if (expire) {
        if (objects_[id]["status"] != "open") {
          return {.status = 400,
                  .body = error_body("invalid_request_error", "Only open sessions expire.")};
        }
        objects_[id]["status"] = "expired";
      }
      return ok(objects_[id]);
    }
    if (const std::string id = child("/setup_intents/"); !id.empty() && !post) {
      if (!objects_.contains(id)) return missing(id);
      nlohmann::json intent = objects_[id];
      for (const std::string& member : expansions(query)) {
        if (intent.contains(member) && intent[member].is_string()) {
          intent[member] = expanded(intent[member]);
        }
      }
      return ok(intent);
    }
    if (post && path == "/payment_intents") {
      const int64_t amount = std::stoll(field(form, "amount"));
      const std::string charge = make("ch", {{"object", "charge"},
                                             {"amount", amount},
                                             {"amount_refunded", 0},
                                             {"balance_transaction", nullptr}});
      const std::string id = make("pi", {{"object", "payment_intent"},
                                         {"amount", amount},
                                         {"currency", field(form, "currency")},
                                         {"customer", field(form, "customer")},
                                         {"payment_method", field(form, "payment_method")},
                                         {"mandate", field(form, "mandate")},
                                         {"description", field(form, "description")},
                                         {"status", "processing"},
                                         {"livemode", livemode},
                                         {"latest_charge", charge},
                                         {"metadata", metadata_of(form, "metadata[")}});
      objects_[charge]["payment_intent"] = id;
      return ok(objects_[id]);
    }
    if (const std::string id = child("/payment_intents/"); !id.empty() && !post) {
      if (!objects_.contains(id)) return missing(id);
      nlohmann::json intent = objects_[id];
      for (const std::string& member : expansions(query)) {
        if (!intent["latest_charge"].is_string()) continue;
        if (member == "latest_charge" || member == "latest_charge.balance_transaction") {
          intent["latest_charge"] = expanded(intent["latest_charge"]);
        }
        if (member == "latest_charge.balance_transaction" && intent["latest_charge"].is_object() &&
            intent["latest_charge"].value("balance_transaction", nlohmann::json()).is_string()) {
          intent["latest_charge"]["balance_transaction"] =
              expanded(intent["latest_charge"]["balance_transaction"]);
        }
      }
      return ok(intent);
    }
    if (!LIST_PATHS.contains(path)) return missing(path);
    return ok({{"object", "list"},
               {"data", nlohmann::json::array()},
               {"has_more", false},
               {"url", "/v1" + path}});
  }

  // The answer under the key's account, through its idempotency record when the request has
  // one. Runs with `lock` held; a held reply waits with it released.
  StripeReply accepted(std::unique_lock<std::mutex>& lock, const httplib::Request& req,
                       const std::string& path, const std::string& key_text, const Key& key,
                       const StripeForm& form, const StripeForm& query, bool hold) {
    const bool livemode = !services::stripe_service::is_test_key(key_text);
    const std::string idem = req.get_header_value("Idempotency-Key");
    if (req.method != "POST" || idem.empty()) {
      if (hold) changed_.wait(lock, [&] { return released_; });
      return stripe_answer(req, path, key.account, livemode, form, query);
    }
    const std::pair<std::string, std::string> slot = {key.account, idem};
    if (auto it = idempotent_.find(slot);
        it != idempotent_.end() && now_ - it->second.at > IDEMPOTENCY_SECONDS) {
      idempotent_.erase(it);
    }
    if (const auto it = idempotent_.find(slot); it != idempotent_.end()) {
      const Idempotent& kept = it->second;
      if (kept.in_flight) {
        return {.status = 409,
                .body = error_body("idempotency_error",
                                   "There is currently another in-progress request using this "
                                   "Idempotent Key.",
                                   "idempotency_key_in_use")};
      }
      if (kept.method != req.method || kept.path != path || kept.form != form) {
        return {.status = 400,
                .body = error_body("idempotency_error",
                                   "Keys for idempotent requests can only be used with the same "
                                   "parameters they were first used with.")};
      }
      StripeReply replay = kept.answer;
      replay.replayed = true;
      return replay;
    }
    idempotent_[slot] = {req.method, path, form, {}, now_, true};
    if (hold) changed_.wait(lock, [&] { return released_; });
    StripeReply answer = stripe_answer(req, path, key.account, livemode, form, query);
    Idempotent& kept = idempotent_[slot];
    kept.answer = answer;
    kept.in_flight = false;
    return answer;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    StripeReply reply;
    bool drop = false;
    {
      std::unique_lock lock(mutex_);
      const std::string path = req.path.substr(3);  // without "/v1"
      const StripeForm form = parse_stripe_form(req.body);
      const std::size_t mark = req.target.find('?');
      const StripeForm query =
          mark == std::string::npos ? StripeForm{} : parse_stripe_form(req.target.substr(mark + 1));
      seen_.push_back({req.method, path, req.target, req.body, form, req.headers});
      changed_.notify_all();

      std::optional<StripeReply> scripted;
      if (const auto it = scripted_.find(path); it != scripted_.end()) {
        scripted = it->second;
        if (it->second.times > 0 && --it->second.times == 0) scripted_.erase(it);
      }
      if (scripted && !scripted->stripe) {
        reply = *scripted;
        if (reply.hold) changed_.wait(lock, [&] { return released_; });
      } else {
        const std::string authorization = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        const std::string key =
            authorization.starts_with(bearer) ? authorization.substr(bearer.size()) : "";
        const auto known = keys_.find(key);
        if (known == keys_.end()) {
          reply = {.status = 401,
                   .body = error_body("invalid_request_error",
                                      "Invalid API Key provided: " + key.substr(0, 8) + "****")};
        } else if (std::any_of(known->second.forbidden.begin(), known->second.forbidden.end(),
                               [&](const std::string& barred) { return under(path, barred); })) {
          reply = {.status = 403,
                   .body = error_body("invalid_request_error",
                                      "The provided key does not have the required permissions "
                                      "for this endpoint.")};
        } else {
          const Key account = known->second;
          reply = accepted(lock, req, path, key, account, form, query, scripted && scripted->hold);
        }
      }
      drop = scripted && scripted->drop;
    }
    if (reply.replayed) res.set_header("Idempotent-Replayed", "true");
    if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
    write_answer(res, reply.status, reply.body, reply.content_type, drop);
  }

  HttpsServer https_;
  std::filesystem::path folder_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, Key> keys_;
  std::map<std::string, StripeReply> scripted_;
  std::vector<StripeRequest> seen_;
  bool released_ = false;
  int cursor_miss_status_ = 404;
  int64_t now_ = 1767225600;  // 2026-01-01T00:00:00Z
  int serial_ = 0;
  std::map<std::string, nlohmann::json> objects_;
  std::vector<std::string> order_;  // object ids, oldest first
  std::map<std::string, std::vector<nlohmann::json>> sessions_;
  std::map<std::string, std::vector<nlohmann::json>> events_;  // per account, oldest first
  std::map<std::pair<std::string, std::string>, Idempotent> idempotent_;
};

}  // namespace qv::testing
