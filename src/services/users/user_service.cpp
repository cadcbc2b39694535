/*
 * Applies the account rules on top of the store: role rights, sign-in, and the creation, change
 * and removal of users. Changes to an existing account read the row, refuse with a reason if a
 * rule fails, then write through StorageService and report the outcome. Passwords reach the store
 * as entry_password records, or as null for none. Sign-in failure counts live in one process-wide
 * throttle, which authenticate consults before it checks a password. Store rows carry the password
 * record, so outward answers pass through public_user.
 */
#include "services/users/user_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "services/store/storage_service.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// Bit i of a role's mask: the role holds PERMISSIONS[i].
struct RoleMask {
  std::string_view role;
  uint32_t mask;
};

// Evaluated at compile time for the table below. The employee keys sit at positions 0, 1, 2, 4 and
// 6, which gives 1 + 2 + 4 + 16 + 64 = 87.
constexpr uint32_t bits(std::initializer_list<std::string_view> keys) {
  uint32_t mask = 0;
  for (std::string_view key : keys) {
    for (std::size_t i = 0; i < PERMISSIONS.size(); ++i) {
      if (PERMISSIONS[i] == key) mask |= 1u << i;
    }
  }
  return mask;
}

// Sixteen keys give 0xFFFF. The bit for each key comes from its position, so reordering
// PERMISSIONS moves the masks along with it, and a new key goes to admin and manager unless it is
// excluded below.
constexpr uint32_t ALL = (1u << PERMISSIONS.size()) - 1;

constexpr std::array<RoleMask, 4> ROLE_MASKS = {{
    {ROLE_ADMIN, ALL},
    {ROLE_MANAGER, ALL & ~bits({"settings_admin", "users_manage"})},
    {ROLE_EMPLOYEE,
     bits({"dashboard_view", "invoices_view", "invoices_create", "budgets_manage", "crm_manage"})},
    {ROLE_VIEWER, bits({"dashboard_view", "invoices_view", "finance_view", "reports_view"})},
}};

uint32_t mask_of(std::string_view role) {
  for (const RoleMask& entry : ROLE_MASKS) {
    if (entry.role == role) return entry.mask;
  }
  // Zero has no bit set, so an unknown role is refused everything.
  return 0;
}

json field(const json& user, const char* key) { return user.value(key, json()); }

}  // namespace

bool is_valid_role(std::string_view role) {
  return std::find(ROLES.begin(), ROLES.end(), role) != ROLES.end();
}

std::vector<std::string> permissions_for(std::string_view role) {
  uint32_t mask = mask_of(role);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < PERMISSIONS.size(); ++i) {
    if (mask & (1u << i)) keys.emplace_back(PERMISSIONS[i]);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool has_permission(std::string_view role, std::string_view permission) {
  auto it = std::find(PERMISSIONS.begin(), PERMISSIONS.end(), permission);
  // Needed before the shift: the end position is not the bit of any key.
  if (it == PERMISSIONS.end()) return false;
  return (mask_of(role) >> (it - PERMISSIONS.begin())) & 1u;
}

json public_user(const json& user) {
  // Also protects field, whose value() call throws on anything but an object.
  if (!user.is_object() || user.empty()) return nullptr;
  json out = json::object();
  out["id"] = field(user, "id");
  out["username"] = field(user, "username");
  out["display_name"] = field(user, "display_name");
  out["role"] = field(user, "role");
  // The contains test must come first, because operator[] on a const object may not be used with a
  // missing key. A row without the field is shown as active.
  out["is_active"] = user.contains("is_active") ? utils::truthy(user["is_active"]) : true;
  out["has_password"] = utils::truthy(field(user, "password_record"));
  out["created_at"] = field(user, "created_at");
  out["last_login_at"] = field(user, "last_login_at");
  return out;
}

}  // namespace qv::services

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.user_service"); }

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
json failure(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }
json success() { return {{"ok", true}}; }
json success(json user) { return {{"ok", true}, {"user", std::move(user)}}; }

// 2 to 32 characters, each an ASCII letter, a digit, '.', '_' or '-'.
bool valid_username(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool has_password(const json& user) { return utils::truthy(user.value("password_record", json())); }

// A user without a password signs in with the empty text only.
bool password_matches(const json& user, std::string_view password) {
  // The choice rests on has_password, not on whether the record is well formed: a damaged record
  // goes to check_record and is refused, so it does not open the account to the empty password.
  if (!has_password(user)) return password.empty();
  return entry_password::check_record(user["password_record"], password);
}

// Expects an object; both callers test is_object first. A missing is_active counts as inactive
// here.
bool is_active_admin(const json& user) {
  return user.value("role", json()) == ROLE_ADMIN && utils::truthy(user.value("is_active", json()));
}

// Consecutive sign-in failures per user of one database, for the whole process.
class SignInThrottle {
 public:
  // Seconds until the next attempt is allowed; 0 when it is.
  int64_t wait_seconds(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    // Rounded up, so 0.2 s left is reported as 1 and the wait does not read as 0 too early. An
    // entry with fewer than three failures still has the clock's epoch as next_allowed, which
    // gives a negative rest and thus 0.
    auto left = std::chrono::ceil<std::chrono::seconds>(it->second.next_allowed - utils::now_utc());
    return std::max<int64_t>(0, left.count());
  }
  void failed(const std::string& key) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    ++entry.failures;
    if (entry.failures >= FREE_SIGN_IN_FAILURES) {
      // Failure 3 waits 1 s, failure 4 waits 2 s, failure 8 waits 32 s; from failure 9 on the
      // exponent stays at 6, and its 64 s are cut to 60. The limit on the exponent also keeps the
      // shift in range however long the run of failures grows.
      int doublings = std::min(entry.failures - FREE_SIGN_IN_FAILURES, 6);
      auto wait = std::min(std::chrono::seconds(int64_t{1} << doublings),
                           std::chrono::seconds(MAX_SIGN_IN_WAIT_SECONDS));
      entry.next_allowed = utils::now_utc() + wait;
    }
  }
  void succeeded(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Dropping the entry resets the count, so the next wrong password is failure 1 again.
    entries_.erase(key);
  }

 private:
  struct Entry {
    int failures = 0;
    std::chrono::system_clock::time_point next_allowed;
  };
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

SignInThrottle& sign_in_throttle() {
  // One instance shared by every UserService object, built on first use; C++ makes that
  // initialization thread-safe.
  static SignInThrottle instance;
  return instance;
}

json new_record(const std::optional<std::string>& password) {
  // Null and the empty text both mean "no password" and are stored as a null record.
  return password && !password->empty() ? entry_password::make_record(*password) : json();
}

}  // namespace

UserService::UserService(StorageService& storage_service, config::SecureConfig* secure_config)
    : storage_(storage_service), secure_config_(secure_config) {}

std::optional<int64_t> UserService::migrate_legacy_entry_password() {
  if (secure_config_ == nullptr) return std::nullopt;
  try {
    json record = entry_password::get_record(*secure_config_);
    if (!utils::truthy(record)) return std::nullopt;
    // Once accounts exist the legacy password is only discarded, not given to anyone.
    if (storage_.count_users() > 0) {
      entry_password::clear(*secure_config_);
      return std::nullopt;
    }
    // The record is handed over as it is, so the old password keeps working without being known
    // here. Creation comes before clear: if it throws, the legacy record remains for another call,
    // and if only the clearing fails, the next call finds a user and clears it then.
    int64_t id = storage_.create_user("admin", "Administrador", ROLE_ADMIN, record);
    entry_password::clear(*secure_config_);
    logger()->info("Migrated legacy entry password into app_users id={}", id);
    return id;
  } catch (const std::exception& e) {
    logger()->error("migrate_legacy_entry_password failed: {}", e.what());
    return std::nullopt;
  }
}

bool UserService::users_enabled() { return storage_.count_users() > 0; }

std::vector<json> UserService::list_users(bool active_only) {
  std::vector<json> users;
  for (const json& row : storage_.get_users(active_only)) users.push_back(public_user(row));
  return users;
}

json UserService::get_user(int64_t user_id) { return storage_.get_user(user_id); }

std::vector<json> UserService::active_admins() {
  std::vector<json> admins;
  for (json& row : storage_.get_users(true)) {
    // These rows keep their password record, unlike those of list_users.
    if (row.value("role", json()) == ROLE_ADMIN) admins.push_back(std::move(row));
  }
  return admins;
}

json UserService::single_passwordless_user() {
  std::vector<json> active = storage_.get_users(true);
  // With no active user, or with two or more, the answer is null.
  if (active.size() == 1 && !has_password(active[0])) return active[0];
  return nullptr;
}

json UserService::authenticate(int64_t user_id, std::string_view password) {
  try {
    json user = storage_.get_user(user_id);
    // An inactive account gets the same answer as an unknown id.
    if (!user.is_object() || !utils::truthy(user.value("is_active", json()))) {
      return failure("not_found");
    }
    // The database path is part of the key because the throttle is shared by the process, and the
    // same id in two databases is two users.
    std::string key = storage_.db_path() + "#" + std::to_string(user_id);
    // Placed before password_matches so that an attempt during the wait neither costs a derivation
    // nor adds a failure.
    if (int64_t wait = sign_in_throttle().wait_seconds(key); wait > 0) {
      return {{"ok", false}, {"reason", "too_many_attempts"}, {"retry_after", wait}};
    }
    if (!password_matches(user, password)) {
      sign_in_throttle().failed(key);
      return failure("wrong_password");
    }
    sign_in_throttle().succeeded(key);
    storage_.touch_user_login(user["id"].get<int64_t>());
    // This row was read before touch_user_login ran and holds the state of that moment.
    return success(std::move(user));
  } catch (const std::exception& e) {
    logger()->error("authenticate({}) failed: {}", user_id, e.what());
    return failure("exception");
  }
}

json UserService::validate_password(const std::optional<std::string>& password) {
  if (!password || password->empty()) return nullptr;
  if (password->find('\0') != std::string::npos) return failure("invalid_password");
  // Stripping serves the count only; the password is later hashed as typed. With a minimum of 4,
  // four spaces count as 0 and are too short, while " abcd" passes and needs its leading space at
  // sign-in.
  if (utils::char_count(utils::strip(*password)) < static_cast<std::size_t>(MIN_PASSWORD_LENGTH)) {
    return {{"ok", false}, {"reason", "too_short"}, {"min_length", MIN_PASSWORD_LENGTH}};
  }
  return nullptr;
}

json UserService::create_user(std::string_view username, std::string_view display_name,
                              std::string_view role, const std::optional<std::string>& password) {
  std::string name = utils::strip(username);
  std::string shown = utils::strip(display_name);
  // Taken from the stripped name, so " ana " with a blank display name gives "ana" for both.
  if (shown.empty()) shown = name;
  if (!valid_username(name)) return failure("invalid_username");
  shown = utils::first_chars(shown, MAX_DISPLAY_NAME);
  if (!is_valid_role(role)) return failure("invalid_role");
  if (json refusal = validate_password(password); !refusal.is_null()) return refusal;
  int64_t id = 0;
  try {
    id = storage_.create_user(name, shown, role, new_record(password));
  } catch (const utils::sqlite::IntegrityError&) {
    return failure("username_taken");
  } catch (const std::exception& e) {
    logger()->error("create_user('{}') failed: {}", name, e.what());
    return failure("save_failed");
  }
  return success(public_user(storage_.get_user(id)));
}

json UserService::update_user(int64_t user_id, const std::optional<json>& display_name,
                              const std::optional<json>& role,
                              const std::optional<json>& is_active) {
  json stored = storage_.get_user(user_id);
  if (!stored.is_object()) return failure("not_found");
  // A role that is given but null, or not text, is refused; null for display_name or is_active
  // means no change.
  if (role && !(role->is_string() && is_valid_role(role->get<std::string>()))) {
    return failure("invalid_role");
  }
  // True only when an active administrator would lose the role or be deactivated. Renaming the
  // last one, or giving it the admin role again, is therefore allowed.
  bool removes_admin = is_active_admin(stored) &&
                       ((role && *role != ROLE_ADMIN) ||
                        (is_active && !is_active->is_null() && !utils::truthy(*is_active)));
  // The count includes this user, so 1 means nobody else is left.
  if (removes_admin && active_admins().size() <= 1) return failure("last_admin");

  StorageService::UserChanges changes;
  if (display_name && !display_name->is_null()) {
    std::string shown =
        utils::first_chars(utils::strip(utils::to_str(*display_name)), MAX_DISPLAY_NAME);
    // A name that is blank after stripping leaves the stored one in place.
    if (!shown.empty()) changes.display_name = shown;
  }
  if (role) changes.role = *role;
  if (is_active && !is_active->is_null()) changes.is_active = utils::truthy(*is_active);
  // With nothing to change the store is not written, and the current row is returned as a success.
  if (changes.display_name || changes.role || changes.is_active) {
    // removes_admin goes along because the store can answer last_admin itself, so that refusal may
    // come from here even after the count above passed.
    switch (storage_.update_user(user_id, changes, removes_admin)) {
      case StorageService::UserWrite::changed:
        break;
      case StorageService::UserWrite::last_admin:
        return failure("last_admin");
      case StorageService::UserWrite::unchanged:
        return failure("save_failed");
    }
  }
  return success(public_user(storage_.get_user(user_id)));
}

json UserService::set_password(int64_t user_id, const std::optional<std::string>& new_password) {
  if (!storage_.get_user(user_id).is_object()) return failure("not_found");
  if (json refusal = validate_password(new_password); !refusal.is_null()) return refusal;
  // An empty new password stores null and so removes the password.
  if (!storage_.set_user_password_record(user_id, new_record(new_password))) {
    return failure("save_failed");
  }
  return success();
}

json UserService::change_own_password(int64_t user_id, std::string_view current_password,
                                      const std::optional<std::string>& new_password) {
  json stored = storage_.get_user(user_id);
  if (!stored.is_object()) return failure("not_found");
  // A user without a password must give the empty text as the current one.
  if (!password_matches(stored, current_password)) return failure("wrong_current");
  return set_password(user_id, new_password);
}

json UserService::delete_user(int64_t user_id, std::optional<int64_t> acting_user_id) {
  json stored = storage_.get_user(user_id);
  if (!stored.is_object()) return failure("not_found");
  // Without an acting user this rule is skipped, but the administrator rule below still applies.
  if (acting_user_id && *acting_user_id == user_id) return failure("self_delete");
  bool admin = is_active_admin(stored);
  if (admin && active_admins().size() <= 1) return failure("last_admin");
  // As in update_user, the flag tells the store that an active administrator is going, and its own
  // last_admin answer is passed on.
  switch (storage_.delete_user(user_id, admin)) {
    case StorageService::UserWrite::changed:
      return success();
    case StorageService::UserWrite::last_admin:
      return failure("last_admin");
    case StorageService::UserWrite::unchanged:
      break;
  }
  return failure("save_failed");
}

}  // namespace qv::services
