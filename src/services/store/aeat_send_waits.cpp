/*
 * Stores one next-send time per environment and reads it back. Callers work in milliseconds while
 * the row holds seconds, so saving divides by 1000 and loading multiplies; a later save replaces
 * the earlier time, even with a smaller one.
 */
#include "services/store/aeat_send_waits.h"

#include <nlohmann/json.hpp>

#include <cmath>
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
    // The column has INTEGER affinity, so a whole number of seconds comes back as an integer
    // although it was bound as a double; a fractional one stays a float and goes on below.
    if (value.is_number_integer()) return value.get<int64_t>() * 1000;
    if (!value.is_number_float() || !std::isfinite(value.get<double>())) return std::nullopt;
    // The nearest double of a millisecond count over a thousand may fall a hair either side.
    return static_cast<int64_t>(std::ceil(value.get<double>() * 1000 - 1e-3));
  });
}

void save_aeat_next_send(const StorageService& store, const std::string& environment,
                         int64_t epoch_milliseconds) {
  store.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO aeat_send_waits (environment, next_send_at) VALUES (?, ?) "
        "ON CONFLICT(environment) DO UPDATE SET next_send_at = excluded.next_send_at",
        {environment, static_cast<double>(epoch_milliseconds) / 1000});
    conn.commit();
  });
}

}  // namespace qv::services
