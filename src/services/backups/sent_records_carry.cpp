#include "services/backups/sent_records_carry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "services/store/aeat_in_flight.h"
#include "services/store/record_states.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

namespace {

// A status under which the agency holds the record, or the queue's mark that it may.
bool held_at_agency(const json& status, bool in_flight) {
  const std::string text = status.is_string() ? status.get<std::string>() : std::string();
  return in_flight || is_status_among(text, {"Correcto", "AceptadoConErrores"}) ||
         is_duplicate_status(text);
}

// [id, fingerprint, status, in flight] of each own record of `conn`.
std::vector<json> own_records(Connection& conn) {
  const std::string in_flight =
      conn.has_table("aeat_in_flight") ? "id IN (SELECT invoice_id FROM aeat_in_flight)" : "0";
  return conn
      .execute("SELECT id, hash_value, aeat_status, " + in_flight +
               " FROM invoices WHERE origin_device_id = '' AND hash_value IS NOT NULL")
      .rows;
}

}  // namespace

void carry_sent_records(const fs::path& candidate, const fs::path& live) {
  std::error_code absent;
  if (!fs::exists(live, absent)) return;
  std::vector<std::string> held;
  {
    Connection conn = Connection::open_read_only(live.string());
    for (const json& row : own_records(conn)) {
      if (row[1].is_string() && held_at_agency(row[2], row[3] == 1)) {
        held.push_back(row[1].get<std::string>());
      }
    }
  }
  if (held.empty()) return;
  std::sort(held.begin(), held.end());
  Connection conn = Connection::open(candidate.string());
  init_aeat_in_flight_schema(conn);
  conn.begin();
  for (const json& row : own_records(conn)) {
    if (!row[1].is_string() || held_at_agency(row[2], row[3] == 1) ||
        !std::binary_search(held.begin(), held.end(), row[1].get<std::string>())) {
      continue;
    }
    hold_in_flight(conn, row[0].get<int64_t>());
  }
  conn.commit();
}

}  // namespace qv::services
