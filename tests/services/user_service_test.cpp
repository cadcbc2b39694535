/*
 * Checks the table that maps roles to permissions and the reduced user object built from a stored
 * row, using free functions alone, with no store or settings. The role tests look at the same
 * table from two sides: whole lists through permissions_for, then single pairs through
 * has_permission. The last test feeds hand-built JSON rows to public_user and compares the
 * serialized text, so a change to the output fields has to be made here too.
 */
#include "services/user_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

using Keys = std::vector<std::string>;

TEST(Roles, PermissionListsPerRole) {
  // Vectors compare element by element, so order matters: each expected list is alphabetical.
  Keys admin = {"budgets_delete",  "budgets_manage",  "contracts_manage", "crm_delete",
                "crm_manage",      "dashboard_view",  "finance_manage",   "finance_view",
                "invoices_cancel", "invoices_create", "invoices_view",    "queue_control",
                "recurring_manage", "reports_view",   "settings_admin",   "users_manage"};
  Keys manager = admin;
  std::erase(manager, "settings_admin");
  std::erase(manager, "users_manage");
  EXPECT_EQ(permissions_for("admin"), admin);
  EXPECT_EQ(permissions_for("manager"), manager);
  EXPECT_EQ(permissions_for("employee"), (Keys{"budgets_manage", "crm_manage", "dashboard_view",
                                               "invoices_create", "invoices_view"}));
  EXPECT_EQ(permissions_for("viewer"),
            (Keys{"dashboard_view", "finance_view", "invoices_view", "reports_view"}));
  // Role names match exactly, including case and spaces. An unknown role gives an empty list, not
  // an error, and so holds no permission.
  for (const char* role : {"Admin", " admin", "", "owner"}) {
    EXPECT_TRUE(permissions_for(role).empty()) << role;
    EXPECT_FALSE(is_valid_role(role)) << role;
    EXPECT_FALSE(has_permission(role, "dashboard_view")) << role;
  }
  for (auto role : ROLES) EXPECT_TRUE(is_valid_role(role));
}

TEST(Roles, MatrixChecks) {
  struct Case {
    const char* role;
    const char* permission;
    bool held;
  };
  // An unknown key is false even for admin, so the answer comes from membership in the list.
  const Case cases[] = {
      {"admin", "users_manage", true},       {"admin", "no_such_key", false},
      {"manager", "settings_admin", false},  {"manager", "queue_control", true},
      {"employee", "invoices_cancel", false}, {"employee", "crm_manage", true},
      {"employee", "finance_view", false},   {"viewer", "reports_view", true},
      {"viewer", "invoices_create", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_permission(c.role, c.permission), c.held) << c.role << " " << c.permission;
  }
}

TEST(PublicUser, CarriesOnlyThePublicFields) {
  EXPECT_TRUE(public_user(nullptr).is_null());
  EXPECT_TRUE(public_user(json::object()).is_null());

  json row = {{"id", 3},
              {"username", "ana"},
              {"display_name", "Ana"},
              {"role", "viewer"},
              {"password_record", {{"salt", "aa"}, {"hash", "bb"}, {"iterations", 200000}}},
              {"is_active", 0},
              {"created_at", "2026-01-01 10:00:00"},
              {"updated_at", "2026-01-02 10:00:00"},
              {"last_login_at", nullptr},
              {"store_id", "S1"},
              {"mirrored", false}};
  json out = public_user(row);
  // Comparing text fixes the key order as well as the values. The numeric is_active 0 must come
  // out as false, and password_record shrinks to has_password.
  EXPECT_EQ(out.dump(),
            R"({"id":3,"username":"ana","display_name":"Ana","role":"viewer","is_active":false,)"
            R"("has_password":true,"created_at":"2026-01-01 10:00:00","last_login_at":null})");

  // Missing fields have defaults: id becomes null and is_active true. An empty or null record
  // counts as no password.
  json bare = public_user({{"username", "bob"}, {"password_record", json::object()}});
  EXPECT_TRUE(bare["id"].is_null());
  EXPECT_EQ(bare["is_active"], true);
  EXPECT_EQ(bare["has_password"], false);
  EXPECT_FALSE(public_user({{"username", "c"}, {"password_record", nullptr}})["has_password"]);
}

}  // namespace
}  // namespace qv::services
