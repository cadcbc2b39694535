// The bridge of a test: built in the test's own data folder over a fake window host, with the
// event emitter bound to one fake window; rebuilt for another session user by open().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/fake_window_host.h"
#include "services/users/user_service.h"
#include "support/test_env.h"

namespace qv::api {

class Bridge : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    open(nullptr);
  }
  void open(const json& session_user) {
    api.reset();
    api = std::make_unique<AppApi>(session_user, &host);
    window = std::make_shared<testing::FakeWindow>();
    window->loaded.set = true;
    host.open.push_back(window);
    api->bind_emitter(std::make_shared<EventEmitter>(window));
  }
  json call(const std::string& method, json args = json::array()) {
    return api->call(method, args);
  }
  // A stored user's row dictionary.
  json user(const char* name, const char* role, const char* password = "") {
    json made = api->user_service().create_user(
        name, "", role, *password ? std::optional<std::string>(password) : std::nullopt);
    return api->user_service().get_user(made["user"]["id"].get<int64_t>());
  }
  std::string reason(const json& answer) { return answer.value("reason", ""); }

  testing::FakeHost host;
  std::shared_ptr<testing::FakeWindow> window;
  std::unique_ptr<AppApi> api;
};

}  // namespace qv::api
