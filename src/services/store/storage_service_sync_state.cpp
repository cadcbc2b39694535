// The small key/value table of bookkeeping texts (the time of the last exchange-rate refresh,
// the replication markers).
#include <nlohmann/json.hpp>

#include <string>

#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace qv::services {

using utils::sqlite::Connection;

// The fallback stands in for a missing key, for a stored value that is not text and for a
// DatabaseError, so the caller cannot tell these cases apart. An empty text that is stored comes
// back as it is.
std::string StorageService::get_sync_state(const std::string& key,
                                           const std::string& fallback) const {
  try {
    const json value = with_connection([&](Connection& conn) {
      return conn.query_value("SELECT value FROM sync_state WHERE key = ?", {key});
    });
    return value.is_string() ? value.get<std::string>() : fallback;
  } catch (const utils::sqlite::DatabaseError&) {
    return fallback;
  }
}

// A failed write is logged and goes no further: the caller gets no sign of it. Where the outcome
// matters, use set_sync_states, which reports it.
void StorageService::set_sync_state(const std::string& key, const std::string& value) const {
  try {
    with_connection([&](Connection& conn) {
      conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)", {key, value});
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("set_sync_state({}) failed: {}", key, error.what());
  }
}

// All the texts are written or none: true comes only after the commit.
bool StorageService::set_sync_states(const SyncStates& values) const {
  try {
    with_connection([&](Connection& conn) {
      conn.begin_immediate();
      try {
        write_sync_states(conn, values);
        conn.commit();
      } catch (...) {
        // Catches every exception, so that no half-written set stays behind, then passes it on;
        // the outer handler turns only a DatabaseError into false.
        conn.rollback();
        throw;
      }
    });
    return true;
  } catch (const utils::sqlite::DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("set_sync_states({} values) failed: {}", values.size(), error.what());
    return false;
  }
}

// Neither begins nor commits, so a caller can make these texts part of its own transaction.
void StorageService::write_sync_states(Connection& conn, const SyncStates& values) {
  for (const auto& [key, value] : values) {
    conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)", {key, value});
  }
}

}  // namespace qv::services
