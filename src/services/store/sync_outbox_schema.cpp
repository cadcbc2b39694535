#include "services/store/sync_outbox_schema.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// The current UTC time as hub_sync::utc_now_iso writes it, to the millisecond.
constexpr std::string_view NOW = "strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000+00:00'";

// Columns that travel with a row whose change alone is no news for the hub: what the store
// keeps from the record itself and the keys it reads its references by, the invoice's own stock
// step, a user's last login here.
constexpr std::array<std::string_view, 6> QUIET_COLUMNS = {
    "record_cuota_total", "record_importe_total", "number_key",
    "corrects_key",       "stock_step",           "last_login_at"};

constexpr std::string_view QUEUE_AGAIN =
    " ON CONFLICT(table_name, sync_uid) DO UPDATE SET op = excluded.op, version = "
    "excluded.version, queued_at = excluded.queued_at";

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view column) {
  return std::find(list.begin(), list.end(), column) != list.end();
}

// The columns whose change is queued: those the payload carries and the store code.
std::vector<std::string> queued_columns(Connection& conn, std::string_view table) {
  std::vector<std::string> out;
  for (const std::string& column : utils::sqlite::table_columns(conn, table)) {
    const bool ref_id = std::any_of(
        SYNC_REF_COLUMNS.begin(), SYNC_REF_COLUMNS.end(),
        [&](const SyncRefColumn& ref) { return ref.table == table && ref.id_column == column; });
    const bool travels = column == "store_id" || (!among(SYNC_STRIP_COLUMNS, column) && !ref_id &&
                                                  !among(QUIET_COLUMNS, column));
    if (travels) out.push_back(utils::sqlite::quote_identifier(column));
  }
  return out;
}

// When a written row of `table` is queued: the mode allows the table, the row is this
// installation's own and it is no seed record.
std::string queued_when(std::string_view table) {
  // The connection's outbox mode (utils/sqlite_db.h): 0 off, 1 a store's rows, 2 users as well.
  std::string when = std::string("sqlite_compileoption_used('QV_SYNC_OUTBOX') > ") +
                     (table == "app_users" ? "1" : "0");
  when += " AND NEW.origin_device_id = '' AND NEW.sync_uid IS NOT NULL";
  if (table == "invoices") when += " AND NEW.invoice_type NOT LIKE 'SEED%'";
  return when;
}

std::string queue_row(const std::string& table, const std::string& version) {
  return "INSERT INTO sync_outbox (table_name, sync_uid, op, version, queued_at) VALUES ('" +
         table + "', NEW.sync_uid, 'upsert', " + version + ", " + std::string(NOW) + ")" +
         std::string(QUEUE_AGAIN) + ";";
}

}  // namespace

void init_sync_outbox_triggers(Connection& conn) {
  for (const std::string_view name : SYNC_TABLES) {
    const std::string table(name);
    storage_schema::replace_trigger(conn, table + "_outbox_insert",
                                    "AFTER INSERT ON " + table + " WHEN " + queued_when(table) +
                                        " BEGIN " + queue_row(table, "NEW.sync_version") + " END");

    const std::vector<std::string> columns = queued_columns(conn, table);
    std::string column_list;
    std::string any_change;
    for (const std::string& column : columns) {
      column_list += (column_list.empty() ? "" : ", ") + column;
      any_change +=
          (any_change.empty() ? "" : " OR ") + ("OLD." + column) + " IS NOT NEW." + column;
    }
    storage_schema::replace_trigger(
        conn, table + "_outbox_update",
        "AFTER UPDATE OF " + column_list + " ON " + table + " WHEN " + queued_when(table) +
            " AND OLD.origin_device_id = '' AND (" + any_change + ") BEGIN UPDATE " + table +
            " SET sync_version = COALESCE(sync_version, 1) + 1, sync_updated_at = " +
            std::string(NOW) + " WHERE id = NEW.id; " +
            queue_row(table, "COALESCE(NEW.sync_version, 1) + 1") + " END");
  }
}

}  // namespace qv::services
