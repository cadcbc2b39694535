// The user methods of StorageService over the app_users table.
#include <nlohmann/json.hpp>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.storage_service"); }

// USER_COLUMNS sets the order of the values, and user_row_to_dict reads them by position: a change
// to one needs the same change in the other.
std::string select_users(std::string_view where) {
  return "SELECT " + std::string(StorageService::USER_COLUMNS) + " FROM app_users " +
         std::string(where);
}

// The record's "salt", "hash" and "iterations", null for each key it lacks.
utils::sqlite::Params password_params(const json& record) {
  // Anything but a non-empty object counts as a record without keys and gives three nulls; the
  // order salt, hash, iterations is the one both callers' SQL expects.
  json source = utils::truthy(record) && record.is_object() ? record : json::object();
  return {source.value("salt", json()), source.value("hash", json()),
          source.value("iterations", json())};
}

// Called on the connection that has just written, so the count already includes the change not yet
// committed.
int64_t active_admins(Connection& conn) {
  return conn.query_value("SELECT COUNT(*) FROM app_users WHERE is_active = 1 AND role = 'admin'")
      .get<int64_t>();
}

}  // namespace

// Takes a row in the order of USER_COLUMNS, positions 0 to 12. Note that position 11 feeds
// "mirrored" and position 12 "store_id".
json StorageService::user_row_to_dict(const json& row) {
  const json& salt = row[4];
  const json& hash = row[5];
  // Stays null unless both salt and hash are there, so a half-filled row reads as a user without a
  // password. Iterations that are NULL or unreadable become 0.
  json record = nullptr;
  if (utils::truthy(salt) && utils::truthy(hash)) {
    record = {{"salt", salt},
              {"hash", hash},
              {"iterations", row[6].is_null() ? json(0) : json(utils::to_int(row[6]).value_or(0))}};
  }
  json user = json::object();
  user["id"] = row[0];
  user["username"] = row[1];
  user["display_name"] = row[2];
  user["role"] = row[3];
  user["password_record"] = record;
  user["is_active"] = utils::truthy(row[7]);
  user["created_at"] = row[8];
  user["updated_at"] = row[9];
  user["last_login_at"] = row[10];
  user["store_id"] = row[12].is_null() ? json("") : row[12];
  user["mirrored"] = utils::truthy(row[11]);
  return user;
}

// An empty list can mean no users or a failed read; the failure shows only in the log.
std::vector<json> StorageService::get_users(bool active_only) const {
  try {
    return with_connection([&](Connection& conn) {
      auto rows = conn.execute(
          select_users(active_only ? "WHERE is_active = 1 ORDER BY id" : "ORDER BY id"));
      std::vector<json> users;
      for (const auto& row : rows.rows) users.push_back(user_row_to_dict(row));
      return users;
    });
  } catch (const std::exception& e) {
    logger()->error("get_users failed: {}", e.what());
    return {};
  }
}

// Null covers both an unknown id and a failed read, which is logged.
json StorageService::get_user(int64_t user_id) const {
  try {
    return with_connection([&](Connection& conn) {
      json row = conn.query_one(select_users("WHERE id = ?"), {user_id});
      return row.is_null() ? json() : user_row_to_dict(row);
    });
  } catch (const std::exception& e) {
    logger()->error("get_user({}) failed: {}", user_id, e.what());
    return nullptr;
  }
}

// The name is stripped as create_user strips it before storing. SQLite's NOCASE folds ASCII
// letters only: "ANA" finds "ana", but "Ñ" does not find "ñ".
json StorageService::get_user_by_username(std::string_view username) const {
  try {
    return with_connection([&](Connection& conn) {
      json row = conn.query_one(select_users("WHERE username = ? COLLATE NOCASE"),
                                {utils::strip(username)});
      return row.is_null() ? json() : user_row_to_dict(row);
    });
  } catch (const std::exception& e) {
    logger()->error("get_user_by_username('{}') failed: {}", username, e.what());
    return nullptr;
  }
}

// A failed read gives 0, the same answer as an empty table. A caller that acts on there being no
// users needs count_users_checked.
int64_t StorageService::count_users(bool active_only) const {
  try {
    return with_connection([&](Connection& conn) {
      return conn
          .query_value(active_only ? "SELECT COUNT(*) FROM app_users WHERE is_active = 1"
                                   : "SELECT COUNT(*) FROM app_users")
          .get<int64_t>();
    });
  } catch (const std::exception& e) {
    logger()->error("count_users failed: {}", e.what());
    return 0;
  }
}

// Lets a database error through to the caller, so a 0 from here really was counted.
int64_t StorageService::count_users_checked() const {
  return with_connection([](Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM app_users").get<int64_t>();
  });
}

// Unlike the other writes of users here, this one catches nothing: a refused insert, such as a
// broken constraint, reaches the caller as an exception.
int64_t StorageService::create_user(std::string_view username, std::string_view display_name,
                                    std::string_view role, const json& password_record) {
  auto identity = hub_sync::new_sync_identity();
  return with_connection([&](Connection& conn) {
    utils::sqlite::Params params = {utils::strip(username), utils::strip(display_name),
                                    std::string(role)};
    // The values are added in the order of the column list below: three texts, three password
    // values, then the sync identity and the store code.
    for (auto& value : password_params(password_record)) params.push_back(std::move(value));
    params.insert(params.end(), {identity.sync_uid, identity.sync_updated_at, sync_store_code()});
    conn.execute(
        "INSERT INTO app_users (username, display_name, role, pw_salt, pw_hash, pw_iterations, "
        "sync_uid, sync_updated_at, store_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    return conn.last_insert_rowid();
  });
}

// Writes just the fields that are set in `changes`. With keep_active_admin the write is taken
// back, and last_admin answered, if it would leave no active admin. A failure is logged and reads
// as unchanged.
StorageService::UserWrite StorageService::update_user(int64_t user_id, const UserChanges& changes,
                                                      bool keep_active_admin) {
  // Each piece ends in a comma because updated_at closes the list. With only a role given, the
  // statement reads "SET role = ?, updated_at = CURRENT_TIMESTAMP WHERE ...".
  std::string sets;
  utils::sqlite::Params params;
  if (changes.display_name) {
    sets += "display_name = ?, ";
    params.push_back(utils::strip(utils::to_str(*changes.display_name)));
  }
  if (changes.role) {
    sets += "role = ?, ";
    params.push_back(utils::to_str(*changes.role));
  }
  if (changes.is_active) {
    sets += "is_active = ?, ";
    params.push_back(utils::truthy(*changes.is_active) ? 1 : 0);
  }
  // With nothing to write the answer is changed without a look at the database, even for an id
  // that does not exist.
  if (params.empty()) return UserWrite::changed;
  // Goes in last, since the id's placeholder follows all those of the SET list.
  params.push_back(user_id);
  try {
    return with_connection([&](Connection& conn) {
      // Takes the write lock before the update. Otherwise two connections could each demote one of
      // the last two admins, both having still counted the other.
      if (keep_active_admin) conn.begin_immediate();
      conn.execute("UPDATE app_users SET " + sets +
                       "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND origin_device_id = ''",
                   params);
      // No row matched: the id is unknown, or the row has an origin_device_id and so is not this
      // store's to change.
      if (conn.rowcount() <= 0) return UserWrite::unchanged;
      // Counted after the update and inside its transaction: demoting the sole active admin gives
      // 0 here, and the rollback restores the role.
      if (keep_active_admin && active_admins(conn) == 0) {
        conn.rollback();
        return UserWrite::last_admin;
      }
      return UserWrite::changed;
    });
  } catch (const std::exception& e) {
    logger()->error("update_user({}) failed: {}", user_id, e.what());
    return UserWrite::unchanged;
  }
}

// A null or empty record writes NULL to all three columns, which user_row_to_dict then reads as no
// password. False means an unknown id, a row of another origin or a logged failure.
bool StorageService::set_user_password_record(int64_t user_id, const json& password_record) {
  try {
    return with_connection([&](Connection& conn) {
      utils::sqlite::Params params = password_params(password_record);
      params.push_back(user_id);
      conn.execute(
          "UPDATE app_users SET pw_salt = ?, pw_hash = ?, pw_iterations = ?, "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND origin_device_id = ''",
          params);
      return conn.rowcount() > 0;
    });
  } catch (const std::exception& e) {
    logger()->error("set_user_password_record({}) failed: {}", user_id, e.what());
    return false;
  }
}

// Has no condition on origin_device_id, so a login is noted on a mirrored row too, and it leaves
// updated_at alone.
bool StorageService::touch_user_login(int64_t user_id) {
  try {
    return with_connection([&](Connection& conn) {
      conn.execute("UPDATE app_users SET last_login_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {user_id});
      return conn.rowcount() > 0;
    });
  } catch (const std::exception& e) {
    logger()->error("touch_user_login({}) failed: {}", user_id, e.what());
    return false;
  }
}

// Answers like update_user: unchanged for a row that is unknown, of another origin or not
// deletable because of an error, last_admin when the deletion was taken back.
StorageService::UserWrite StorageService::delete_user(int64_t user_id, bool keep_active_admin) {
  try {
    return with_connection([&](Connection& conn) {
      if (keep_active_admin) conn.begin_immediate();
      // The deletion mark and the DELETE share one transaction, so each exit below that gives up
      // rolls back, lest a mark remain for a user who is still there.
      if (!hub_sync::mark_deleted(conn, "app_users", user_id)) {
        conn.rollback();
        return UserWrite::unchanged;
      }
      conn.execute("DELETE FROM app_users WHERE id = ? AND origin_device_id = ''", {user_id});
      if (conn.rowcount() <= 0) {
        conn.rollback();
        return UserWrite::unchanged;
      }
      // The row is already gone at this point, so the count shows what would remain; 0 brings back
      // the user and takes away the mark.
      if (keep_active_admin && active_admins(conn) == 0) {
        conn.rollback();
        return UserWrite::last_admin;
      }
      return UserWrite::changed;
    });
  } catch (const std::exception& e) {
    logger()->error("delete_user({}) failed: {}", user_id, e.what());
    return UserWrite::unchanged;
  }
}

}  // namespace qv::services
