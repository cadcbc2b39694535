// The bridge of a test: built in the test's own data folder over a fake window host, with Stripe
// and the ECB at closed ports and the event emitter bound to one fake window whose pushed events
// it reads back; rebuilt for another session user by open().
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/fake_window_host.h"
#include "services/users/user_service.h"
#include "support/https_server.h"
#include "support/test_env.h"

namespace qv::api {

// A bridge for `session_user` over `host`, its events pushed to a new fake window (`window`).
// Nothing reaches outside: Stripe and the ECB are closed ports until a test sets a stand-in.
// A refusal's answer without its words (code, text, records, wait), which every refusal of an
// act carries: what the answer held before them, for the cases that check only that.
inline json unworded(json answer) {
  if (!answer.is_object() || !answer.contains("code")) return answer;
  EXPECT_TRUE(answer["text"].is_string() && !answer["text"].get<std::string>().empty())
      << "a refusal without its words: " << answer;
  for (const char* key : {"code", "text", "records", "wait"}) answer.erase(key);
  return answer;
}

inline std::unique_ptr<AppApi> open_bridge(const json& session_user, testing::FakeHost& host,
                                           std::shared_ptr<testing::FakeWindow>& window) {
  auto api = std::make_unique<AppApi>(session_user, &host);
  const std::string closed = "https://127.0.0.1:" + std::to_string(qv::testing::unused_port());
  api->set_stripe_endpoint(closed + "/v1", "");
  api->set_fx_endpoint(closed + "/", "");
  window = std::make_shared<testing::FakeWindow>();
  window->loaded.set = true;
  host.open.push_back(window);
  api->bind_emitter(std::make_shared<EventEmitter>(window));
  return api;
}

class Bridge : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    open(nullptr);
  }
  void open(const json& session_user) {
    api.reset();
    api = open_bridge(session_user, host, window);
  }
  json call(const std::string& method, json args = json::array()) {
    return api->call(method, args);
  }
  // The answer of `act` in each language the user may read the program in, by language.
  std::map<std::string, json> in_every_language(const std::function<json()>& act) {
    std::map<std::string, json> answers;
    for (const char* lang : {"es", "en", "ca", "fr", "de", "it", "pt"}) {
      EXPECT_EQ(call("set_language", {lang})["ok"], true);
      answers[lang] = act();
    }
    return answers;
  }
  // A stored user's row dictionary.
  json user(const char* name, const char* role, const char* password = "") {
    json made = api->user_service().create_user(
        name, "", role, *password ? std::optional<std::string>(password) : std::nullopt);
    return api->user_service().get_user(made["user"]["id"].get<int64_t>());
  }
  // A stored user of every role ("u_<role>"), by role.
  std::map<std::string, json> users_of_every_role() {
    std::map<std::string, json> users;
    for (auto role : services::ROLES) {
      const std::string name(role);
      users[name] = user(("u_" + name).c_str(), name.c_str());
    }
    return users;
  }
  std::string reason(const json& answer) { return answer.value("reason", ""); }
  // The payloads of the events pushed on a channel, in order.
  std::vector<json> events(const std::string& channel) {
    const std::string prefix = "window.pyEvents && window.pyEvents.emit(";
    std::vector<json> found;
    std::lock_guard lock(window->mutex);
    for (const std::string& script : window->scripts) {
      if (!script.starts_with(prefix)) continue;
      json pair =
          json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 2) + "]");
      if (pair[0] == channel) found.push_back(pair[1]);
    }
    return found;
  }

  testing::FakeHost host;
  std::shared_ptr<testing::FakeWindow> window;
  std::unique_ptr<AppApi> api;
};

}  // namespace qv::api
