#include "services/store/aeat_send_waits.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;

void init_aeat_send_waits_schema(Connection& conn) {
  try {
    conn.execute(R"(CREATE TABLE IF NOT EXISTS aeat_send_waits (
                environment TEXT PRIMARY KEY,
                next_send_at INTEGER NOT NULL
            ))");
  } catch (const std::exception& error) {
    utils::get_logger("services.background_service")
        ->error("aeat_send_waits schema failed: {}", error.what());
  }
}

std::optional<int64_t> load_aeat_next_send(const StorageService& store,
                                           const std::string& environment) {
  return store.with_connection([&](Connection& conn) -> std::optional<int64_t> {
    const json value = conn.query_value(
        "SELECT next_send_at FROM aeat_send_waits WHERE environment = ?", {environment});
    return value.is_number_integer() ? std::optional<int64_t>(value.get<int64_t>()) : std::nullopt;
  });
}

void save_aeat_next_send(const StorageService& store, const std::string& environment,
                         int64_t epoch_seconds) {
  store.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO aeat_send_waits (environment, next_send_at) VALUES (?, ?) "
        "ON CONFLICT(environment) DO UPDATE SET next_send_at = excluded.next_send_at",
        {environment, epoch_seconds});
    conn.commit();
  });
}

}  // namespace qv::services
