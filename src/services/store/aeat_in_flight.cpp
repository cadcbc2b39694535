/*
 * Keeps one row per invoice whose sending is unsettled, with a count of its sends. hold_in_flight
 * creates the row or raises the count, the two queries read it, and clear_in_flight removes it,
 * after which counting starts again at 1. None of these functions commits.
 */
#include "services/store/aeat_in_flight.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "utils/logging.h"

namespace qv::services {

using utils::sqlite::Connection;

void init_aeat_in_flight_schema(Connection& conn) {
  try {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS aeat_in_flight (invoice_id INTEGER NOT NULL PRIMARY KEY, "
        "sends INTEGER NOT NULL DEFAULT 1)");
    const std::vector<std::string> columns = utils::sqlite::table_columns(conn, "aeat_in_flight");
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so one without sends gets the
    // column here, and its rows then read as sent once.
    if (std::find(columns.begin(), columns.end(), "sends") == columns.end()) {
      conn.execute("ALTER TABLE aeat_in_flight ADD COLUMN sends INTEGER NOT NULL DEFAULT 1");
    }
  } catch (const std::exception& error) {
    utils::get_logger("services.background_service")
        ->error("aeat_in_flight schema failed: {}", error.what());
  }
}

void hold_in_flight(Connection& conn, int64_t invoice_id) {
  conn.execute(
      "INSERT INTO aeat_in_flight (invoice_id) VALUES (?) ON CONFLICT (invoice_id) DO UPDATE SET "
      "sends = sends + 1",
      {invoice_id});
}

void clear_in_flight(Connection& conn, int64_t invoice_id) {
  conn.execute("DELETE FROM aeat_in_flight WHERE invoice_id = ?", {invoice_id});
}

bool is_in_flight(Connection& conn, int64_t invoice_id) {
  return !conn.query_one("SELECT 1 FROM aeat_in_flight WHERE invoice_id = ?", {invoice_id})
              .is_null();
}

// The first hold leaves sends at 1 and the second makes it 2, so this turns true from the second
// hold on.
bool sent_unanswered_before(Connection& conn, int64_t invoice_id) {
  return !conn.query_one("SELECT 1 FROM aeat_in_flight WHERE invoice_id = ? AND sends > 1",
                         {invoice_id})
              .is_null();
}

}  // namespace qv::services
