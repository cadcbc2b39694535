// The script interface of the login window: the active users to pick from, the password check
// and the end of the login. The program reads the outcome once the window has closed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include "api/method_table.h"
#include "api/window_host.h"

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}
namespace qv::services {
class StorageService;
class UserService;
}  // namespace qv::services

namespace qv::api {

class LoginApi : public ScriptInterface {
 public:
  // Builds its own settings store and user service; one that cannot be built is logged and
  // left out (with no user service nobody can sign in).
  explicit LoginApi(WindowHost* window_host);
  // With the given collaborators; null leaves one out.
  LoginApi(std::shared_ptr<config::SecureConfig> secure_config,
           std::shared_ptr<services::UserService> user_service, WindowHost* window_host);
  ~LoginApi() override;

  json call(const std::string& method, const json& args) override;
  const MethodRegistry& registry() const override { return methods_.registry(); }

  json get_initial_state();
  json verify_password(const json& user_id, const json& password);
  json finish_login(bool success);

  // None until the page finished the login.
  std::optional<bool> login_result() const;
  // The row dictionary of the last user whose password check succeeded, or null.
  json session_user() const;

 private:
  void register_methods();

  std::shared_ptr<config::SecureConfig> secure_config_;
  std::shared_ptr<services::StorageService> storage_;
  std::shared_ptr<services::UserService> user_service_;
  WindowHost* window_host_;
  // Written by page calls, read by the main thread after the window loop returned.
  mutable std::mutex mutex_;
  std::optional<bool> login_result_;
  json session_user_;
  MethodTable methods_;
};

}  // namespace qv::api
