/*
 * Tests user accounts, from the role table to sign-in, first through free functions and then
 * through a fixture that joins a StorageService and a SecureConfig in one UserService. Calls that
 * create, change or sign in a user answer with a JSON object holding ok and, on refusal, a reason,
 * and the tests compare those reasons. Most rows are made through the service; one test writes to
 * the store connection directly to reach a state the service would not produce. The namespaces are
 * reopened further down, and the last test still uses the same fixture, with a fake clock added.
 */
#include "services/users/user_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

using Keys = std::vector<std::string>;

TEST(Roles, PermissionListsPerRole) {
  Keys admin = {"budgets_delete",   "budgets_manage",  "contracts_manage", "crm_delete",
                "crm_manage",       "dashboard_view",  "finance_manage",   "finance_view",
                "invoices_cancel",  "invoices_create", "invoices_view",    "queue_control",
                "recurring_manage", "reports_view",    "settings_admin",   "users_manage"};
  Keys manager = admin;
  // std::erase keeps the order of the remaining 14 entries, so the list can still be compared
  // element by element.
  std::erase(manager, "settings_admin");
  std::erase(manager, "users_manage");
  EXPECT_EQ(permissions_for("admin"), admin);
  EXPECT_EQ(permissions_for("manager"), manager);
  EXPECT_EQ(permissions_for("employee"), (Keys{"budgets_manage", "crm_manage", "dashboard_view",
                                               "invoices_create", "invoices_view"}));
  EXPECT_EQ(permissions_for("viewer"),
            (Keys{"dashboard_view", "finance_view", "invoices_view", "reports_view"}));
  // Near misses such as a capital letter or a leading space must not be normalized into a real
  // role: they get no permissions at all.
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
  // The pairs sit on the borders between roles, for example employee may create invoices but not
  // cancel them, and viewer may see reports but not create invoices.
  const Case cases[] = {
      {"admin", "users_manage", true},        {"admin", "no_such_key", false},
      {"manager", "settings_admin", false},   {"manager", "queue_control", true},
      {"employee", "invoices_cancel", false}, {"employee", "crm_manage", true},
      {"employee", "finance_view", false},    {"viewer", "reports_view", true},
      {"viewer", "invoices_create", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_permission(c.role, c.permission), c.held) << c.role << " " << c.permission;
  }
}

TEST(PublicUser, CarriesOnlyThePublicFields) {
  // A null row and an empty one both give null, so a caller has one value to test for "no user".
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
  // The text shows that updated_at, store_id, mirrored and the salt and hash do not get through.
  // It also fixes the key order, with id first instead of alphabetical.
  EXPECT_EQ(out.dump(),
            R"({"id":3,"username":"ana","display_name":"Ana","role":"viewer","is_active":false,)"
            R"("has_password":true,"created_at":"2026-01-01 10:00:00","last_login_at":null})");

  // A row without is_active counts as active, and an empty password_record object counts as no
  // password, just like null.
  json bare = public_user({{"username", "bob"}, {"password_record", json::object()}});
  EXPECT_TRUE(bare["id"].is_null());
  EXPECT_EQ(bare["is_active"], true);
  EXPECT_EQ(bare["has_password"], false);
  EXPECT_FALSE(public_user({{"username", "c"}, {"password_record", nullptr}})["has_password"]);
}

}  // namespace
}  // namespace qv::services

#include <latch>
#include <thread>

#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "services/users/entry_password.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

// Gives each test its own store, settings and service. Members are destroyed in reverse order of
// declaration, so users goes before the two objects it was built from; keep it declared last.
class Accounts : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The base set-up runs before anything is constructed, which is why the members are pointers
    // filled here and not plain members built with the fixture.
    IsolatedTest::SetUp();
    store = std::make_unique<StorageService>();
    settings = std::make_unique<config::SecureConfig>();
    users = std::make_unique<UserService>(*store, settings.get());
  }
  // Without a password argument the user is created passwordless. A refusal is reported with the
  // whole answer, and the missing id then makes get throw, so the test does not go on with a false
  // id.
  int64_t add(const char* name, const char* role, std::optional<std::string> password = {}) {
    json answer = users->create_user(name, "", role, password);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["user"]["id"].get<int64_t>();
  }
  // Gives an empty string when there is no reason, so an unexpected success shows up as a plain
  // mismatch.
  std::string reason(const json& answer) { return answer.value("reason", ""); }

  std::unique_ptr<StorageService> store;
  std::unique_ptr<config::SecureConfig> settings;
  std::unique_ptr<UserService> users;
};

TEST_F(Accounts, CreateChecksNamesRolesAndPasswords) {
  // Spaces around the username are trimmed, and an empty display name falls back to the username.
  json made = users->create_user("  ana  ", "", "admin", std::nullopt);
  EXPECT_EQ(made["user"]["username"], "ana");
  EXPECT_EQ(made["user"]["display_name"], "ana");
  EXPECT_EQ(made["user"]["has_password"], false);
  EXPECT_FALSE(made["user"].contains("password_record"));

  struct Case {
    std::string name;
    std::string role;
    std::optional<std::string> password;
    std::string reason;
  };
  // Names of 1 and 33 characters fail here, while 2 and 32 pass below. Six spaces are too short
  // despite their length, and "ANA" collides with "ana", so uniqueness ignores case. Each case is
  // refused, which is why "bob" can be reused without being taken.
  const Case cases[] = {
      {"a", "viewer", {}, "invalid_username"},
      {std::string(33, 'b'), "viewer", {}, "invalid_username"},
      {"two words", "viewer", {}, "invalid_username"},
      {"jos\u00e9", "viewer", {}, "invalid_username"},
      {"bob", "Admin", {}, "invalid_role"},
      {"bob", "viewer", "abc", "too_short"},
      {"bob", "viewer", "      ", "too_short"},
      {"ANA", "viewer", {}, "username_taken"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(users->create_user(c.name, "", c.role, c.password)), c.reason) << c.name;
  }
  EXPECT_EQ(users->create_user("bob", "", "viewer", "abc")["min_length"], 4);
  EXPECT_EQ(users->create_user("bo", "", "viewer", std::nullopt)["ok"], true);
  // A display name that is too long is cut, from 70 characters to 64, while a username that is too
  // long is refused.
  EXPECT_EQ(users->create_user(std::string(32, 'c'), std::string(70, 'x'), "viewer",
                               " abcd ")["user"]["display_name"],
            std::string(64, 'x'));
  // Relies on the new user being last in the list, as it is both by creation and by username.
  int64_t spaced = users->list_users().back()["id"];
  EXPECT_EQ(users->authenticate(spaced, " abcd ")["ok"], true);
  // Passwords are not trimmed, unlike usernames, so the outer spaces belong to the password.
  EXPECT_EQ(reason(users->authenticate(spaced, "abcd")), "wrong_password");
  // The password is compared whole: one followed by a NUL is another password.
  EXPECT_EQ(reason(users->authenticate(spaced, std::string(" abcd \0", 7))), "wrong_password");
  // The explicit length 6 carries the NUL into the string. Creation names this case
  // invalid_password, apart from too_short.
  EXPECT_EQ(reason(users->create_user("nul", "", "viewer", std::string("abcde\0", 6))),
            "invalid_password");
}

TEST_F(Accounts, SignInRules) {
  int64_t open_user = add("open", "admin");
  int64_t locked = add("locked", "viewer", "secreto");
  // A user without a password signs in with the empty string and nothing else; a single space is
  // already wrong.
  EXPECT_EQ(users->authenticate(open_user, "")["ok"], true);
  EXPECT_EQ(reason(users->authenticate(open_user, " ")), "wrong_password");
  EXPECT_EQ(reason(users->authenticate(locked, "")), "wrong_password");
  EXPECT_EQ(reason(users->authenticate(999, "x")), "not_found");

  json first = users->authenticate(locked, "secreto");
  EXPECT_TRUE(first["user"]["last_login_at"].is_null());  // the value read before the stamp
  EXPECT_FALSE(users->get_user(locked)["last_login_at"].is_null());

  // A deactivated user gets the same answer as an unknown id, even with the right password.
  users->update_user(locked, std::nullopt, std::nullopt, false);
  EXPECT_EQ(reason(users->authenticate(locked, "secreto")), "not_found");

  // A tampered row: an iteration count beyond the bound signs nobody in.
  store->with_connection([&](utils::sqlite::Connection& conn) {
    // This user had no password and signed in with "" above. Once the row holds a record, even an
    // unusable one, it must not fall back to passwordless access. The count is 2^40, about 1.1
    // trillion, so it has to be refused before any derivation starts.
    conn.execute(
        "UPDATE app_users SET pw_salt = 'aa', pw_hash = 'bb', pw_iterations = ? "
        "WHERE id = ?",
        {int64_t{1} << 40, open_user});
  });
  EXPECT_EQ(reason(users->authenticate(open_user, "")), "wrong_password");
}

TEST_F(Accounts, TheLastActiveAdministratorStays) {
  int64_t first = add("first", "admin");
  // Demotion, deactivation and deletion are each refused for the only active administrator, while
  // a change of display name goes through.
  EXPECT_EQ(reason(users->update_user(first, std::nullopt, "manager", std::nullopt)), "last_admin");
  EXPECT_EQ(reason(users->update_user(first, std::nullopt, std::nullopt, 0)), "last_admin");
  EXPECT_EQ(
      users->update_user(first, "Primero", std::nullopt, std::nullopt)["user"]["display_name"],
      "Primero");
  EXPECT_EQ(reason(users->delete_user(first)), "last_admin");

  int64_t second = add("second", "admin");
  // The second administrator makes this demotion possible, and then becomes the last one in turn.
  EXPECT_EQ(users->update_user(first, std::nullopt, "manager", std::nullopt)["ok"], true);
  EXPECT_EQ(reason(users->update_user(second, std::nullopt, "manager", std::nullopt)),
            "last_admin");

  // An inactive administrator does not count, and can be deleted.
  int64_t inactive = add("inactive", "admin");
  users->update_user(inactive, std::nullopt, std::nullopt, false);
  EXPECT_EQ(reason(users->update_user(second, std::nullopt, "viewer", std::nullopt)), "last_admin");
  EXPECT_EQ(users->delete_user(inactive)["ok"], true);

  // These two calls fix the order of the checks. The second user is also the last administrator,
  // yet the answer is self_delete, so that check comes before last_admin. Id 999 deleting itself
  // gives not_found, so existence is checked first of all.
  EXPECT_EQ(reason(users->delete_user(second, second)), "self_delete");
  EXPECT_EQ(reason(users->delete_user(999, 999)), "not_found");
  // A blank display name alone is ignored without a write.
  EXPECT_EQ(users->update_user(second, "   ", std::nullopt, std::nullopt)["user"]["display_name"],
            "second");
}

// Either change is allowed alone, because the other administrator would remain. If both calls
// counted administrators before either had written, both would pass and none would be left, so the
// count and the write must act as one step.
TEST_F(Accounts, TwoConcurrentDemotionsLeaveOneAdministrator) {
  int64_t a = add("alpha", "admin");
  int64_t b = add("beta", "admin");
  // Holds each thread until both have arrived, so that the two calls overlap as closely as
  // possible.
  std::latch start(2);
  json answers[2];
  std::jthread t1([&] {
    start.arrive_and_wait();
    answers[0] = users->update_user(a, std::nullopt, "viewer", std::nullopt);
  });
  std::jthread t2([&] {
    start.arrive_and_wait();
    answers[1] = users->delete_user(b);
  });
  // The joins must come before answers is read. Each thread writes its own element, so no lock is
  // needed, but the jthread destructors would join only at the end of the test.
  t1.join();
  t2.join();
  EXPECT_EQ(users->active_admins().size(), 1u);
  // One call succeeds and one is refused; which one wins is left open.
  EXPECT_NE(answers[0]["ok"], answers[1]["ok"]) << answers[0].dump() << answers[1].dump();
}

TEST_F(Accounts, PasswordsAndTheSinglePasswordlessUser) {
  int64_t admin = add("boss", "admin", "inicio");
  EXPECT_TRUE(users->single_passwordless_user().is_null());
  // An empty password removes the existing one and is exempt from the minimum length.
  EXPECT_EQ(users->set_password(admin, "")["ok"], true);
  EXPECT_EQ(users->single_passwordless_user()["id"], admin);
  EXPECT_EQ(users->authenticate(admin, "")["ok"], true);

  EXPECT_EQ(reason(users->change_own_password(admin, "x", "nueva")), "wrong_current");
  // For a passwordless user the current password is the empty string, so "x" is wrong and "" is
  // accepted.
  EXPECT_EQ(users->change_own_password(admin, "", "nueva")["ok"], true);
  EXPECT_EQ(reason(users->change_own_password(admin, "nueva", "no")), "too_short");
  EXPECT_EQ(reason(users->set_password(999, "abcd")), "not_found");

  int64_t other = add("other", "viewer");
  // The boss has a password again by now, so the new user is the only one without. The answer is
  // still null, because the rule asks for a single active user in total.
  EXPECT_TRUE(users->single_passwordless_user().is_null());  // two active users
  users->update_user(admin, std::nullopt, std::nullopt, true);
  EXPECT_EQ(users->list_users(true).size(), 2u);
  (void)other;
}

TEST_F(Accounts, LegacyEntryPasswordBecomesTheFirstAdministrator) {
  EXPECT_FALSE(users->migrate_legacy_entry_password());
  ASSERT_TRUE(entry_password::set_password(*settings, "antigua"));
  // Read before the migration, which clears it from the settings. It is compared below with the
  // stored record, showing that salt and hash move over unchanged and the old password keeps
  // working.
  json legacy = entry_password::get_record(*settings);
  auto id = users->migrate_legacy_entry_password();
  // ASSERT stops the test here, since the id is dereferenced on the next line.
  ASSERT_TRUE(id);
  json admin = users->get_user(*id);
  EXPECT_EQ(admin["username"], "admin");
  EXPECT_EQ(admin["display_name"], "Administrador");
  EXPECT_EQ(admin["role"], "admin");
  EXPECT_EQ(admin["password_record"], legacy);
  EXPECT_EQ(users->authenticate(*id, "antigua")["ok"], true);
  EXPECT_FALSE(entry_password::is_set(*settings));
  // A second run finds nothing to migrate and adds no user, so the call can be repeated.
  EXPECT_FALSE(users->migrate_legacy_entry_password());
  EXPECT_EQ(store->count_users(), 1);

  // With users already there, a legacy record is only removed.
  entry_password::set_password(*settings, "otra");
  EXPECT_FALSE(users->migrate_legacy_entry_password());
  EXPECT_FALSE(entry_password::is_set(*settings));
  EXPECT_EQ(store->count_users(), 1);
}

}  // namespace
}  // namespace qv::services

#include "utils/clock.h"

namespace qv::services {
namespace {

TEST_F(Accounts, RepeatedFailedSignInsSlowDown) {
  using namespace std::chrono_literals;
  // Time moves only through advance, so the waits are exact and the test does not sleep.
  utils::ScopedFakeClock clock(std::chrono::system_clock::time_point(1'900'000'000s));
  int64_t id = add("guarded", "admin", "correcta");
  // Uses up all free failures but one. If the constant were 5, four happen here and the fifth
  // follows the loop: it still answers wrong_password, but it starts the wait.
  for (int i = 0; i < FREE_SIGN_IN_FAILURES - 1; ++i) {
    EXPECT_EQ(reason(users->authenticate(id, "mala")), "wrong_password");
  }
  EXPECT_EQ(reason(users->authenticate(id, "mala")), "wrong_password");
  // During the wait even the correct password is refused, and retry_after tells how many seconds
  // are left.
  json waiting = users->authenticate(id, "correcta");
  EXPECT_EQ(reason(waiting), "too_many_attempts");
  EXPECT_EQ(waiting["retry_after"], 1);
  clock.advance(1s);
  // Once the second has passed, the password is checked again, and another failure raises the wait
  // from 1 to 2 seconds.
  EXPECT_EQ(reason(users->authenticate(id, "mala")), "wrong_password");
  EXPECT_EQ(users->authenticate(id, "correcta")["retry_after"], 2);
  clock.advance(2s);
  // The refused attempt during the wait did not extend it: exactly 2 seconds later the sign-in
  // works.
  EXPECT_EQ(users->authenticate(id, "correcta")["ok"], true);
  // A success starts the count again.
  EXPECT_EQ(reason(users->authenticate(id, "mala")), "wrong_password");
  // Without the reset, the single failure before this line would have started another wait.
  EXPECT_EQ(users->authenticate(id, "correcta")["ok"], true);
}

}  // namespace
}  // namespace qv::services
