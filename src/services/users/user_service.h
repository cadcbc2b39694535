// Users and access: the four fixed roles over the fixed permission matrix, the public form of a
// user, and UserService, the one place where user accounts are created, checked and removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/users/entry_password.h"
#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}

namespace qv::services {

class StorageService;

inline constexpr std::string_view ROLE_ADMIN = "admin";
inline constexpr std::string_view ROLE_MANAGER = "manager";
inline constexpr std::string_view ROLE_EMPLOYEE = "employee";
inline constexpr std::string_view ROLE_VIEWER = "viewer";
inline constexpr std::array<std::string_view, 4> ROLES = {ROLE_ADMIN, ROLE_MANAGER, ROLE_EMPLOYEE,
                                                          ROLE_VIEWER};

// The permission keys, in the matrix order.
inline constexpr std::array<std::string_view, 16> PERMISSIONS = {
    "dashboard_view", "invoices_view",  "invoices_create",  "invoices_cancel",
    "budgets_manage", "budgets_delete", "crm_manage",       "crm_delete",
    "finance_view",   "finance_manage", "recurring_manage", "contracts_manage",
    "reports_view",   "queue_control",  "settings_admin",   "users_manage"};

// Exact text: no trimming, no case folding.
bool is_valid_role(std::string_view role);
// The role's keys in ascending order; empty for an unknown role.
std::vector<std::string> permissions_for(std::string_view role);
// A key missing from the matrix is denied to every role.
bool has_permission(std::string_view role, std::string_view permission);
// The only outward form of a user: id, username, display_name, role, is_active, has_password,
// created_at, last_login_at. Null for a null or empty row.
json public_user(const json& user);

inline constexpr int MIN_PASSWORD_LENGTH = entry_password::MIN_LENGTH;
// Repeated failed sign-ins slow down: after this many failures in a row for one user, each
// further failure makes the next attempt wait twice as long, from 1 s up to the cap; attempts
// during the wait answer too_many_attempts with retry_after (seconds) and check nothing.
inline constexpr int FREE_SIGN_IN_FAILURES = 3;
inline constexpr int MAX_SIGN_IN_WAIT_SECONDS = 60;
inline constexpr std::size_t MAX_DISPLAY_NAME = 64;

// User accounts over the store's app_users methods. Changing operations answer {ok: true[, user]}
// or {ok: false, reason[, min_length]}; the installation never loses its last active
// administrator and nobody deletes their own account. Holds no state of its own.
class UserService {
 public:
  // `secure_config` may be null: the legacy migration then does nothing.
  UserService(StorageService& storage_service, config::SecureConfig* secure_config = nullptr);

  // Moves the legacy entry password into a first administrator "admin"; the new id or none.
  std::optional<int64_t> migrate_legacy_entry_password();
  bool users_enabled();
  std::vector<json> list_users(bool active_only = false);
  // The row dictionary (with its password record), for use inside the program only.
  json get_user(int64_t user_id);
  std::vector<json> active_admins();
  json single_passwordless_user();
  // {ok: true, user: row dictionary} or not_found, wrong_password, too_many_attempts,
  // exception.
  json authenticate(int64_t user_id, std::string_view password);
  // Null when acceptable, else the invalid_password record (a NUL character, which the
  // comparison never matches) or the too_short one.
  static json validate_password(const std::optional<std::string>& password);
  json create_user(std::string_view username, std::string_view display_name, std::string_view role,
                   const std::optional<std::string>& password);
  // Each argument nullopt: not changed.
  json update_user(int64_t user_id, const std::optional<json>& display_name,
                   const std::optional<json>& role, const std::optional<json>& is_active);
  json set_password(int64_t user_id, const std::optional<std::string>& new_password);
  json change_own_password(int64_t user_id, std::string_view current_password,
                           const std::optional<std::string>& new_password);
  json delete_user(int64_t user_id, std::optional<int64_t> acting_user_id = std::nullopt);

 private:
  StorageService& storage_;
  config::SecureConfig* secure_config_;
};

}  // namespace qv::services
