/*
 * Answers role and permission questions from a table built at compile time, and reduces a user row
 * to its outward fields. Each role's rights are one integer mask whose bit positions follow the
 * order of PERMISSIONS, so both permission queries go through mask_of and the code holds no
 * mutable state.
 */
#include "services/user_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "utils/pyconv.h"

namespace qv::services {
namespace {

// Bit i of a role's mask: the role holds PERMISSIONS[i].
struct RoleMask {
  std::string_view role;
  uint32_t mask;
};

// Keys are matched by exact text, and one absent from PERMISSIONS adds no bit.
constexpr uint32_t bits(std::initializer_list<std::string_view> keys) {
  uint32_t mask = 0;
  for (std::string_view key : keys) {
    for (std::size_t i = 0; i < PERMISSIONS.size(); ++i) {
      if (PERMISSIONS[i] == key) mask |= 1u << i;
    }
  }
  return mask;
}

constexpr uint32_t ALL = (1u << PERMISSIONS.size()) - 1;

constexpr std::array<RoleMask, 4> ROLE_MASKS = {{
    {ROLE_ADMIN, ALL},
    {ROLE_MANAGER, ALL & ~bits({"settings_admin", "users_manage"})},
    {ROLE_EMPLOYEE, bits({"dashboard_view", "invoices_view", "invoices_create", "budgets_manage",
                          "crm_manage"})},
    {ROLE_VIEWER, bits({"dashboard_view", "invoices_view", "finance_view", "reports_view"})},
}};

uint32_t mask_of(std::string_view role) {
  for (const RoleMask& entry : ROLE_MASKS) {
    if (entry.role == role) return entry.mask;
  }
  return 0;
}

// A missing key reads as null; user must be an object, since value() throws a type_error on other
// types.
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
  // The loop yields matrix order, which is not alphabetical: invoices_view precedes
  // invoices_create there.
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool has_permission(std::string_view role, std::string_view permission) {
  auto it = std::find(PERMISSIONS.begin(), PERMISSIONS.end(), permission);
  if (it == PERMISSIONS.end()) return false;
  // users_manage is entry 15: the admin mask 0xFFFF shifted right by 15 leaves 1, the manager mask
  // 0x3FFF leaves 0.
  return (mask_of(role) >> (it - PERMISSIONS.begin())) & 1u;
}

json public_user(const json& user) {
  if (!user.is_object() || user.empty()) return nullptr;
  json out = json::object();
  out["id"] = field(user, "id");
  out["username"] = field(user, "username");
  out["display_name"] = field(user, "display_name");
  out["role"] = field(user, "role");
  out["is_active"] = user.contains("is_active") ? utils::truthy(user["is_active"]) : true;
  // Only the presence of a record is passed on, not its salt or hash.
  out["has_password"] = utils::truthy(field(user, "password_record"));
  out["created_at"] = field(user, "created_at");
  out["last_login_at"] = field(user, "last_login_at");
  return out;
}

}  // namespace qv::services
