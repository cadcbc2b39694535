// Each issuer's running time toward its next periodic summary, and the snapshot of every
// summary.
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "models/registro_evento.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/json_text.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The query in latest_uptime_row spells the same text out. If the two differed, the upsert would
// not find its own row again and would insert another on each call.
constexpr std::string_view UPTIME_KIND = "uptime_bookkeeping";

// The highest id wins should an issuer have several such rows; null when it has none.
json latest_uptime_row(Connection& conn, const std::string& issuer_nif) {
  return conn.query_one(
      "SELECT id, accumulated_seconds, last_tick_iso, created_at FROM eventos_resumen "
      "WHERE issuer_nif = ? AND kind = 'uptime_bookkeeping' ORDER BY id DESC LIMIT 1",
      {issuer_nif});
}

}  // namespace

// Null means that the issuer has no running time yet. In an existing row, a count that is not a
// number reads as 0 and a NULL time as empty text.
json StorageService::get_uptime_bookkeeping(const std::string& issuer_nif) const {
  const json row =
      with_connection([&](Connection& conn) { return latest_uptime_row(conn, issuer_nif); });
  if (row.is_null()) return nullptr;
  return json{{"id", row[0]},
              {"issuer_nif", issuer_nif},
              {"kind", UPTIME_KIND},
              {"accumulated_seconds", row[1].is_number() ? row[1].get<int64_t>() : 0},
              {"last_tick_iso", row[2].is_null() ? json("") : row[2]},
              {"created_at", row[3].is_null() ? json("") : row[3]}};
}

// Keeps one row per issuer going: the newest is overwritten in place and its created_at stays; a
// row is inserted only when there is none.
void StorageService::upsert_uptime_bookkeeping(
    const std::string& issuer_nif, double accumulated_seconds,
    const std::optional<std::string>& last_tick_iso) const {
  // Must come before the cast below: converting NaN or infinity to an integer is undefined
  // behaviour.
  if (!std::isfinite(accumulated_seconds)) {
    throw std::invalid_argument("accumulated seconds must be a finite number");
  }
  // Whole seconds are kept, cut toward zero: 59.9 is stored as 59.
  const auto seconds = static_cast<int64_t>(std::trunc(accumulated_seconds));
  const json tick = last_tick_iso ? json(*last_tick_iso) : json(nullptr);
  with_connection([&](Connection& conn) {
    const json row = latest_uptime_row(conn, issuer_nif);
    if (!row.is_null()) {
      conn.execute(
          "UPDATE eventos_resumen SET accumulated_seconds = ?, last_tick_iso = ? WHERE id = ?",
          {seconds, tick, row[0]});
    } else {
      conn.execute(
          "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds, last_tick_iso) "
          "VALUES (?, ?, ?, ?)",
          {issuer_nif, UPTIME_KIND, seconds, tick});
    }
    conn.commit();
  });
}

// Snapshots share the table with the running time. Their kind starts with "summary_", so
// latest_uptime_row does not pick them up, and saving one leaves the accumulated seconds as they
// were.
int64_t StorageService::save_summary_snapshot(const models::RegistroResumenEventos& record) const {
  auto iso = [](const std::optional<utils::DateTime>& value) {
    return value ? utils::isoformat(*value) : std::string();
  };
  // Counts that are not an object are stored as an empty one, so the column holds a JSON object in
  // each snapshot.
  const json counts = record.event_counts.is_object() ? record.event_counts : json::object();
  return with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds, last_tick_iso, "
        "period_start, period_end, event_counts) VALUES (?, ?, 0, '', ?, ?, ?)",
        {record.issuer_nif, "summary_" + record.reason, iso(record.period_start),
         iso(record.period_end), utils::dump_json(counts, {.ensure_ascii = false})});
    // SQLite keeps this id per connection, so it has to be read here, on the connection that did
    // the insert.
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

}  // namespace qv::services
