#include "services/store/dropped_records.h"

#include <nlohmann/json.hpp>

#include "utils/text_case.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

constexpr const char* TABLE = "dropped_records";

}  // namespace

void note_dropped(Connection& conn, const std::string& hash_value) {
  if (hash_value.empty()) return;
  conn.execute(std::string("CREATE TABLE IF NOT EXISTS ") + TABLE +
               " (hash_value TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID");
  conn.execute(std::string("INSERT OR IGNORE INTO ") + TABLE + " (hash_value) VALUES (?)",
               {utils::ascii_upper(hash_value)});
}

bool was_dropped(Connection& conn, const std::string& hash_value) {
  if (hash_value.empty() || !conn.has_table(TABLE)) return false;
  return !conn
              .query_one(std::string("SELECT 1 FROM ") + TABLE + " WHERE hash_value = ?",
                         {utils::ascii_upper(hash_value)})
              .is_null();
}

bool any_dropped(Connection& conn) {
  return conn.has_table(TABLE) &&
         !conn.query_one(std::string("SELECT 1 FROM ") + TABLE + " LIMIT 1").is_null();
}

void carry_dropped(Connection& from, Connection& into) {
  if (!from.has_table(TABLE)) return;
  for (const json& row :
       from.execute(std::string("SELECT hash_value FROM ") + TABLE).rows) {
    note_dropped(into, row[0].get<std::string>());
  }
}

}  // namespace qv::services
