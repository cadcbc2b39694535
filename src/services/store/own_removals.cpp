/*
 * Keeps a lasting record of removed rows, one per table and sync_uid, and turns it back into
 * sync_outbox deletes on demand. Single removals and those carried over from another store go
 * through the same upsert, so a kept version can rise but not fall.
 */
#include "services/store/own_removals.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "utils/logging.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

void keep(Connection& conn, const json& table, const json& sync_uid, const json& version) {
  // The higher version wins whatever the order of arrival: 7 kept first and 5 after it stays 7.
  conn.execute(
      "INSERT INTO own_removals (table_name, sync_uid, version) VALUES (?, ?, ?) "
      "ON CONFLICT(table_name, sync_uid) DO UPDATE SET version = MAX(version, excluded.version)",
      {table, sync_uid, version});
}

}  // namespace

void init_own_removals_schema(Connection& conn) {
  try {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS own_removals (table_name TEXT NOT NULL, sync_uid TEXT NOT "
        "NULL, version INTEGER NOT NULL, PRIMARY KEY (table_name, sync_uid))");
  } catch (const std::exception& error) {
    utils::get_logger("services.storage_service")
        ->error("own_removals schema failed: {}", error.what());
  }
}

void keep_own_removal(Connection& conn, std::string_view table, std::string_view sync_uid,
                      int64_t version) {
  keep(conn, std::string(table), std::string(sync_uid), version);
}

// A change already waiting in the outbox for the same row becomes a delete at the higher of the
// two versions and keeps its earlier queued_at.
int64_t queue_own_removals(Connection& conn, const std::string& table,
                           const std::string& queued_at) {
  // `table` is one of the replicated tables the caller named from its own list.
  conn.execute(
      "INSERT INTO sync_outbox (table_name, sync_uid, op, version, queued_at) SELECT table_name, "
      "sync_uid, 'delete', version, ? FROM own_removals r WHERE table_name = ? AND NOT EXISTS "
      "(SELECT 1 FROM " +
          table +
          " t WHERE t.sync_uid = r.sync_uid) ON CONFLICT(table_name, sync_uid) DO UPDATE SET op "
          "= 'delete', version = MAX(version, excluded.version)",
      {queued_at, table});
  return conn.rowcount();
}

bool any_own_removal(Connection& conn) {
  return conn.has_table("own_removals") &&
         !conn.query_one("SELECT 1 FROM own_removals LIMIT 1").is_null();
}

void carry_own_removals(Connection& from, Connection& into) {
  // A store from before the table existed has nothing to carry, and selecting from it would fail.
  if (!from.has_table("own_removals")) return;
  for (const json& row :
       from.execute("SELECT table_name, sync_uid, version FROM own_removals").rows) {
    keep(into, row[0], row[1], row[2]);
  }
}

}  // namespace qv::services
