/*
 * Checks the user accounts of the store through StorageService's calls, with raw SQL on app_users
 * for states those calls do not make or show. Callers pass a password as one JSON record, while
 * the table holds it in pw_salt, pw_hash and pw_iterations. A row whose origin_device_id names
 * another device is mirrored: updates, password changes and deletion leave it alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

// The base is qv::testing::IsolatedTest. Including storage_test_support.h here would declare
// qv::services::testing, which lookup finds first, and this name would no longer resolve.
class StorageUsers : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Built without a path, the service opens the data folder's store, so the base set-up has to
    // come first.
    store = std::make_unique<StorageService>();
  }
  // Gives the raw columns, such as sync_uid. It takes row 0 unchecked, so the id must exist.
  json row_of(int64_t id) {
    return store->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.execute("SELECT * FROM app_users WHERE id = ?", {id}).object(0);
    });
  }
  // Inserted by SQL because create_user makes rows of this device, which read as not mirrored.
  int64_t mirrored_user(const char* name) {
    return store->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "INSERT INTO app_users (username, display_name, role, origin_device_id) "
          "VALUES (?, ?, 'admin', 'other-device')",
          {name, name});
      // SQLite keeps this id per connection, so it is read in the same callback as the insert.
      return conn.last_insert_rowid();
    });
  }
  std::unique_ptr<StorageService> store;
  json record = {{"salt", "00ff"}, {"hash", "aabb"}, {"iterations", 200000}};
};

TEST_F(StorageUsers, CreateReadAndTheCaseBlindUniqueName) {
  EXPECT_TRUE(store->get_users().empty());
  EXPECT_EQ(store->count_users(), 0);
  int64_t alice = store->create_user("  alice ", " Alice A. ", "admin", record);
  json user = store->get_user(alice);
  EXPECT_EQ(user["username"], "alice");
  EXPECT_EQ(user["display_name"], "Alice A.");
  EXPECT_EQ(user["password_record"], record);
  EXPECT_EQ(user["is_active"], true);
  EXPECT_EQ(user["mirrored"], false);
  EXPECT_EQ(user["store_id"], "");
  EXPECT_TRUE(user["last_login_at"].is_null());
  EXPECT_EQ(row_of(alice)["sync_uid"].get<std::string>().size(), 32u);

  // "Alice" differs from the stored "alice" only in case, so the name counts as taken; the
  // unchanged count shows that no row was added.
  EXPECT_THROW(store->create_user("Alice", "x", "viewer", nullptr), IntegrityError);
  EXPECT_EQ(store->count_users(), 1);
  EXPECT_EQ(store->get_user_by_username("  ALICE ")["id"], alice);

  int64_t bob = store->create_user("bob", "Bob", "viewer", nullptr);
  EXPECT_TRUE(store->get_user(bob)["password_record"].is_null());
  EXPECT_GT(bob, alice);
  EXPECT_TRUE(store->get_user(999).is_null());
}

TEST_F(StorageUsers, PasswordRecordFromPartialColumns) {
  int64_t id = store->create_user("carol", "Carol", "viewer", nullptr);
  store->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE app_users SET pw_salt = 'ab' WHERE id = ?", {id});
  });
  // A salt without a hash is no password record.
  EXPECT_TRUE(store->get_user(id)["password_record"].is_null());
  store->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE app_users SET pw_hash = 'cd', pw_iterations = NULL WHERE id = ?", {id});
  });
  // Salt and hash are enough for a record; NULL iterations read as 0.
  EXPECT_EQ(store->get_user(id)["password_record"],
            json({{"salt", "ab"}, {"hash", "cd"}, {"iterations", 0}}));
}

TEST_F(StorageUsers, UpdatesTouchOnlyWhatIsGiven) {
  int64_t id = store->create_user("dave", "Dave", "manager", record);
  using Write = StorageService::UserWrite;
  EXPECT_EQ(store->update_user(999, {}), Write::changed);  // nothing to change: not looked up
  // The stamp counts whole seconds, so it is set far back: an update within the second of the
  // creation would otherwise look like none.
  store->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE app_users SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
  });
  EXPECT_EQ(store->update_user(id, {.is_active = false}), Write::changed);
  json user = store->get_user(id);
  EXPECT_EQ(user["is_active"], false);
  EXPECT_EQ(user["display_name"], "Dave");
  EXPECT_EQ(user["role"], "manager");
  EXPECT_NE(user["updated_at"], "2000-01-01 00:00:00");
  EXPECT_EQ(store->count_users(true), 0);
  EXPECT_TRUE(store->get_users(true).empty());

  // With a field to write the id is looked up, and a missing user gives unchanged.
  EXPECT_EQ(store->update_user(999, {.role = "viewer"}), Write::unchanged);
  EXPECT_TRUE(store->set_user_password_record(id, nullptr));
  EXPECT_TRUE(store->get_user(id)["password_record"].is_null());
  EXPECT_TRUE(row_of(id)["pw_iterations"].is_null());
  EXPECT_EQ(store->delete_user(999), Write::unchanged);
}

TEST_F(StorageUsers, MirroredRowsAreReadOnlyButTheLoginStamp) {
  int64_t id = mirrored_user("remote");
  json before = row_of(id);
  using Write = StorageService::UserWrite;
  EXPECT_EQ(store->update_user(id, {.display_name = "New"}), Write::unchanged);
  EXPECT_FALSE(store->set_user_password_record(id, record));
  EXPECT_EQ(store->delete_user(id), Write::unchanged);
  // Comparing the whole row also catches a refused write that moved only a stamp.
  EXPECT_EQ(row_of(id), before);
  EXPECT_TRUE(store->touch_user_login(id));
  EXPECT_FALSE(store->get_user(id)["last_login_at"].is_null());
  EXPECT_EQ(store->get_user(id)["mirrored"], true);
}

TEST_F(StorageUsers, TheLastActiveAdministratorIsKeptInOneTransaction) {
  int64_t admin = store->create_user("root", "Root", "admin", nullptr);
  using Write = StorageService::UserWrite;
  // The last argument asks for the administrator guard: root is the only one, so neither demotion
  // nor deletion goes through.
  EXPECT_EQ(store->update_user(admin, {.role = "viewer"}, true), Write::last_admin);
  EXPECT_EQ(store->delete_user(admin, true), Write::last_admin);
  EXPECT_EQ(store->get_user(admin)["role"], "admin");

  int64_t second = store->create_user("root2", "Root 2", "admin", nullptr);
  EXPECT_EQ(store->delete_user(second, true), Write::changed);
  EXPECT_TRUE(store->get_user(second).is_null());
  int64_t third = store->create_user("root3", "Root 3", "admin", nullptr);
  // Ids are not reused: if root2 had 2 and was deleted, root3 gets 3, where a plain SQLite rowid
  // would give 2 again.
  EXPECT_GT(third, second);
}

}  // namespace
}  // namespace qv::services
