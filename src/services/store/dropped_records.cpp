#include "services/store/dropped_records.h"

#include <nlohmann/json.hpp>

#include "utils/text_case.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// One sync_state row a record: its key the prefix and the upper-case fingerprint.
constexpr std::string_view PREFIX = "dropped_record:";

std::string key_of(const std::string& hash_value) {
  return std::string(PREFIX) + utils::ascii_upper(hash_value);
}

}  // namespace

void note_dropped(Connection& conn, const std::string& hash_value) {
  // A copy older than the state table keeps no note; its leftovers are refused as another
  // store's.
  if (hash_value.empty() || !conn.has_table("sync_state")) return;
  conn.execute("INSERT OR IGNORE INTO sync_state (key, value) VALUES (?, '1')",
               {key_of(hash_value)});
}

bool was_dropped(Connection& conn, const std::string& hash_value) {
  if (hash_value.empty() || !conn.has_table("sync_state")) return false;
  return !conn.query_one("SELECT 1 FROM sync_state WHERE key = ?", {key_of(hash_value)})
              .is_null();
}

bool any_dropped(Connection& conn) {
  return conn.has_table("sync_state") &&
         !conn.query_one("SELECT 1 FROM sync_state WHERE key >= ? AND key < ? LIMIT 1",
                         {std::string(PREFIX), std::string("dropped_record;")})
              .is_null();
}

void carry_dropped(Connection& from, Connection& into) {
  if (!from.has_table("sync_state")) return;
  for (const json& row : from.execute("SELECT key FROM sync_state WHERE key >= ? AND key < ?",
                                      {std::string(PREFIX), std::string("dropped_record;")})
                             .rows) {
    note_dropped(into, row[0].get<std::string>().substr(PREFIX.size()));
  }
}

}  // namespace qv::services
