/*
 * Serves the login window's three page methods and keeps the outcome for the program. Page calls
 * enter through call, and the method table dispatches them to the handlers that register_methods
 * binds. verify_password stores the signed-in user, and finish_login combines that with the page's
 * success flag before it closes the windows. The user and the result are shared between threads,
 * so both are read and written under mutex_. A missing settings store or user service leads to
 * defaults or refusals, not to a crash.
 */
#include "api/login_api.h"

#include <nlohmann/json.hpp>

#include "api/bridge_values.h"
#include "config/languages.h"
#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.login_api"); }

// The declared names, parameters and results; each row needs a handler of the same name in
// register_methods.
constexpr std::array<MethodRow, 3> LOGIN_ROWS = {{
    {"get_initial_state", "", "object", Guard::none()},
    {"verify_password", R"(user_id: int, password: text = "")", "object", Guard::none()},
    {"finish_login", "success: bool = true", "object", Guard::none()},
}};

const MethodRegistry& login_registry() {
  // Built on first use and shared by all instances. The single stretch runs from the first row to
  // the last, so a row added to the array is covered without a change here.
  static const MethodRegistry registry(
      std::array<Stretch, 1>{{{LOGIN_ROWS, LOGIN_ROWS.front().name, LOGIN_ROWS.back().name}}});
  return registry;
}

}  // namespace

LoginApi::LoginApi(WindowHost* window_host)
    : window_host_(window_host),
      session_user_(nullptr),
      methods_(login_registry(), [](std::string_view) { return json(); }) {
  try {
    secure_config_ = std::make_shared<config::SecureConfig>();
  } catch (const std::exception& e) {
    logger()->error("LoginApi: SecureConfig unavailable: {}", e.what());
  }
  // Separate from the block above, so that a failed settings store doesn't prevent the user
  // service: it then receives a null settings pointer. storage_ is declared before user_service_
  // and so is released after it.
  try {
    storage_ = std::make_shared<services::StorageService>();
    user_service_ = std::make_shared<services::UserService>(*storage_, secure_config_.get());
  } catch (const std::exception& e) {
    logger()->error("LoginApi: UserService unavailable: {}", e.what());
  }
  register_methods();
}

LoginApi::LoginApi(std::shared_ptr<config::SecureConfig> secure_config,
                   std::shared_ptr<services::UserService> user_service, WindowHost* window_host)
    : secure_config_(std::move(secure_config)),
      user_service_(std::move(user_service)),
      window_host_(window_host),
      session_user_(nullptr),
      methods_(login_registry(), [](std::string_view) { return json(); }) {
  register_methods();
}

LoginApi::~LoginApi() = default;

json LoginApi::call(const std::string& method, const json& args) {
  return methods_.call(method, args);
}

void LoginApi::register_methods() {
  // The handlers capture this, so the object must stay where it is; its mutex member already rules
  // out copying.
  methods_.add({.name = "get_initial_state"}, [this](const Args&) { return get_initial_state(); });
  methods_.add({.name = "verify_password", .failure_reason = "exception"},
               [this](const Args& args) { return verify_password(args[0], args[1]); });
  methods_.add({.name = "finish_login"}, [this](const Args& args) {
    const json& success = args[0];
    // Only a JSON true counts as success; 1 or "true" is taken as false.
    return finish_login(success.is_boolean() && success.get<bool>());
  });
}

json LoginApi::get_initial_state() {
  std::string language(config::DEFAULT_LANGUAGE);
  std::string theme = "dark";
  if (secure_config_) {
    try {
      // Language is read before theme, so if reading the theme throws, the language already found
      // is kept and the theme stays "dark". A stored theme other than "light" or "dark" is
      // ignored.
      language = config::normalize_language(secure_config_->get("language"));
      json stored = secure_config_->get("theme", "dark");
      if (stored == "light" || stored == "dark") theme = stored.get<std::string>();
    } catch (const std::exception& e) {
      logger()->error("LoginApi: reading the settings failed: {}", e.what());
    }
  }
  json users = json::array();
  if (user_service_) {
    try {
      for (auto& user : user_service_->list_users(true)) users.push_back(std::move(user));
    } catch (const std::exception& e) {
      logger()->error("LoginApi._list_users failed: {}", e.what());
      // Drops the rows added before the failure, so the page gets a full list or an empty one.
      users = json::array();
    }
  }
  return {{"language", language}, {"theme", theme}, {"users", users}};
}

json LoginApi::verify_password(const json& user_id, const json& password) {
  if (!user_service_) return {{"ok", false}, {"reason", "exception"}};
  try {
    // The ID conversion lies inside the try, so an ID that makes it throw is answered with
    // "exception" as well.
    json answer = user_service_->authenticate(to_id(user_id), text_or_empty(password));
    // An answer without "ok" counts as a refusal.
    if (answer.value("ok", false) != true) {
      return {{"ok", false}, {"reason", answer.value("reason", "wrong_password")}};
    }
    // Locked only after the password check, so a slow check doesn't hold up readers of the
    // session.
    std::lock_guard lock(mutex_);
    session_user_ = answer["user"];
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger()->error("verify_password failed: {}", e.what());
    return {{"ok", false}, {"reason", "exception"}};
  }
}

json LoginApi::finish_login(bool success) {
  {
    std::lock_guard lock(mutex_);
    // A success flag alone is not enough: without a user stored by verify_password the result is
    // false. It is set before the windows are destroyed, because the program reads it once they
    // have closed, and the lock is released before that starts.
    login_result_ = success && !session_user_.is_null();
  }
  if (window_host_ == nullptr) return {{"ok", true}, {"destroyed", false}};
  try {
    for (const auto& window : window_host_->windows()) {
      // Caught for each window, so one that fails doesn't keep the others open; the outer catch
      // handles a failure to list them.
      try {
        window->destroy();
      } catch (const std::exception& e) {
        logger()->error("login window destroy failed: {}", e.what());
      }
    }
    return {{"ok", true}, {"destroyed", true}};
  } catch (const std::exception& e) {
    logger()->error("finish_login failed: {}", e.what());
    return {{"ok", false}, {"reason", "destroy_failed"}, {"message", e.what()}};
  }
}

std::optional<bool> LoginApi::login_result() const {
  std::lock_guard lock(mutex_);
  return login_result_;
}

json LoginApi::session_user() const {
  std::lock_guard lock(mutex_);
  return session_user_;
}

}  // namespace qv::api
