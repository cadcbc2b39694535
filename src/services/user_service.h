// Users and access: the four fixed roles over the fixed permission matrix, the public form of a
// user, and UserService, the one place where user accounts are created, checked and removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

inline constexpr std::string_view ROLE_ADMIN = "admin";
inline constexpr std::string_view ROLE_MANAGER = "manager";
inline constexpr std::string_view ROLE_EMPLOYEE = "employee";
inline constexpr std::string_view ROLE_VIEWER = "viewer";
inline constexpr std::array<std::string_view, 4> ROLES = {ROLE_ADMIN, ROLE_MANAGER, ROLE_EMPLOYEE,
                                                          ROLE_VIEWER};

// The permission keys, in the matrix order.
inline constexpr std::array<std::string_view, 16> PERMISSIONS = {
    "dashboard_view", "invoices_view",   "invoices_create",  "invoices_cancel",
    "budgets_manage", "budgets_delete",  "crm_manage",       "crm_delete",
    "finance_view",   "finance_manage",  "recurring_manage", "contracts_manage",
    "reports_view",   "queue_control",   "settings_admin",   "users_manage"};

// Exact text: no trimming, no case folding.
bool is_valid_role(std::string_view role);
// The role's keys in ascending order; empty for an unknown role.
std::vector<std::string> permissions_for(std::string_view role);
// A key missing from the matrix is denied to every role.
bool has_permission(std::string_view role, std::string_view permission);
// The only outward form of a user: id, username, display_name, role, is_active, has_password,
// created_at, last_login_at. Null for a null or empty row.
json public_user(const json& user);

}  // namespace qv::services
