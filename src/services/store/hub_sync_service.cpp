/*
 * Prepares the local tables for replication with a hub and notes in sync_outbox what has to be
 * sent. init_hub_schema adds the columns, indexes, triggers and the outbox and state tables;
 * migrate_local_number_uniqueness relies on that sync_state table to keep its list of duplicates.
 * The apply_flags and clear_flags calls set process-wide switches that enqueue reads on each call,
 * so nothing is queued while they are off. mark_deleted reads the row it reports and hands it to
 * enqueue, which is why it has to run while the row still exists.
 */
#include "services/store/hub_sync_service.h"

#include <nlohmann/json.hpp>

#include <string>

#include "config/secure_config.h"
#include "services/store/own_removals.h"
#include "services/store/start_schema.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "utils/store_code.h"
#include "utils/timezone.h"
#include "utils/uuid.h"

namespace qv::services {

namespace hub_sync {

using utils::sqlite::Connection;

namespace {

const auto& store_logger() {
  static const auto log = utils::get_logger("services.storage_service");
  return log;
}

void add_column_ignoring_operational(Connection& conn, std::string_view table,
                                     std::string_view column, std::string_view definition) {
  // SQLite has no ADD COLUMN IF NOT EXISTS, so the column is looked for first, and an
  // OperationalError from the ALTER, such as a duplicate column name, leaves the table as it is.
  if (storage_schema::start_holds_column(conn, table, column)) return;
  try {
    conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                 std::string(definition));
  } catch (const utils::sqlite::OperationalError&) {
  }
}

// The name after CREATE TABLE, bare or in double quotes, becomes budgets_new.
std::string rename_create_header(const std::string& sql) {
  for (const std::string_view header : {"CREATE TABLE \"budgets\"", "CREATE TABLE budgets"}) {
    const size_t at = sql.find(header);
    if (at != std::string::npos) {
      std::string out = sql;
      out.replace(at, header.size(), "CREATE TABLE budgets_new");
      return out;
    }
  }
  return sql;
}

// One duplicated key as the log shows it: ('issuer', 'series', 'number').
std::string key_text(const json& row) {
  std::string out = "(";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += ", ";
    // A part that is not text, such as a NULL series, is shown as None; the count in the fourth
    // column is left out.
    out += row[i].is_string() ? "'" + row[i].get<std::string>() + "'" : std::string("None");
  }
  return out + ")";
}

}  // namespace

std::string utc_now_iso() { return utils::isoformat(utils::now_utc_datetime()); }

SyncIdentity new_sync_identity() { return {utils::uuid4_hex(), utc_now_iso()}; }

void migrate_budget_uniqueness_hub(Connection& conn) {
  static constexpr std::string_view TWO = "UNIQUE (series, budget_number)\n";
  static constexpr std::string_view THREE = "UNIQUE (series, budget_number, origin_device_id)\n";
  const std::string stored = storage_schema::stored_table_sql(conn, "budgets");
  // The rebuild runs once: after it the stored SQL holds the three-column constraint, in which the
  // two-column text no longer occurs. The table must already have origin_device_id, because the
  // new constraint names it.
  if (stored.find(TWO) == std::string::npos ||
      stored.find("origin_device_id") == std::string::npos) {
    return;
  }
  storage_schema::rebuild_budgets(conn, [](const std::string& sql) {
    std::string out = sql;
    out.replace(out.find(TWO), TWO.size(), THREE);
    return rename_create_header(out);
  });
}

void init_hub_schema(Connection& conn) {
  // The columns come first because later steps use them: sync_uid in the back-fill, its index and
  // its trigger, and origin_device_id in the budgets constraint.
  for (const std::string_view table : SYNC_TABLES) {
    for (const auto& column : storage_schema::REPLICATION_COLUMNS) {
      add_column_ignoring_operational(conn, table, column.name, column.definition);
    }
  }
  for (const SyncRefColumn& ref : SYNC_REF_COLUMNS) {
    add_column_ignoring_operational(conn, ref.table, ref.uid_column, "TEXT");
  }
  migrate_budget_uniqueness_hub(conn);
  for (const std::string_view name : SYNC_TABLES) {
    const std::string table(name);
    // Looked for first: preparing the update compiles every update trigger of the table.
    if (conn.query_value("SELECT EXISTS (SELECT 1 FROM " + table + " WHERE sync_uid IS NULL)") !=
        0) {
      // randomblob is evaluated for each row, so every row gets its own uid; 16 bytes in hex make
      // 32 characters, the length new_sync_identity gives.
      conn.execute("UPDATE " + table +
                   " SET sync_uid = lower(hex(randomblob(16))) WHERE sync_uid IS NULL");
    }
    conn.execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_" + table + "_sync_uid ON " + table +
                 "(sync_uid)");
    // Covers inserts that name no sync_uid. One that brings its own, as a copy of a row from
    // elsewhere must, does not meet the WHEN condition and keeps it.
    conn.execute("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_sync_uid AFTER INSERT ON " +
                 table + " WHEN NEW.sync_uid IS NULL BEGIN UPDATE " + table +
                 " SET sync_uid = lower(hex(randomblob(16))) WHERE id = NEW.id; END");
  }
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoice_origin ON invoices(origin_device_id)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoice_store ON invoices(store_id)");
  // The invoices that follow a record: one after each, whichever installation made them.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoice_link ON invoices(issuer_nif, previous_hash)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_evento_origin ON eventos(origin_device_id)");
  conn.execute(storage_schema::CREATE_SYNC_OUTBOX);
  conn.execute(storage_schema::CREATE_SYNC_STATE);
}

void migrate_local_number_uniqueness(Connection& conn) {
  try {
    const json index_sql =
        conn.query_value("SELECT sql FROM sqlite_master WHERE type='index' AND name=?",
                         {std::string(LOCAL_NUMBER_INDEX)});
    if (index_sql.is_string()) {
      // An index whose SQL mentions ANUL already has the current condition and is left alone. One
      // without it is dropped, because CREATE INDEX would fail on a name already in use.
      if (index_sql.get<std::string>().find("ANUL") != std::string::npos) return;
      conn.execute("DROP INDEX IF EXISTS " + std::string(LOCAL_NUMBER_INDEX));
    }
    // Looks for what would make the unique index fail, among own rows that are neither SEED nor
    // ANUL. Three rows with the same issuer, series and number come back as one row with a count
    // of 3.
    const auto duplicates = conn.execute(
        "SELECT issuer_nif, invoice_series, invoice_number, COUNT(*) FROM invoices "
        "WHERE origin_device_id = '' AND invoice_type NOT LIKE 'SEED%' "
        "AND invoice_type != 'ANUL' "
        "GROUP BY issuer_nif, invoice_series, invoice_number HAVING COUNT(*) > 1");
    if (!duplicates.empty()) {
      json list = json::array();
      std::string shown;
      for (size_t i = 0; i < duplicates.rows.size(); ++i) {
        const json& row = duplicates.rows[i];
        list.push_back(json{
            {"issuer_nif", row[0]}, {"series", row[1]}, {"number", row[2]}, {"count", row[3]}});
        // The log line names at most ten keys, while the list kept in sync_state holds them all.
        if (i < 10) {
          if (!shown.empty()) shown += ", ";
          shown += key_text(row);
        }
      }
      store_logger()->error(
          "invoice numbering: {} duplicated number(s) found, unique index not created: {}",
          duplicates.rows.size(), shown);
      conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
                   {std::string(NUMBER_DUPLICATES_KEY), utils::dump_json(list)});
      // This commit also makes a drop of the older index final; the next run then finds no index
      // and checks for duplicates again.
      conn.commit();
      return;
    }
    conn.execute(LOCAL_NUMBER_INDEX_SQL);
    // A list left by an earlier run no longer holds once the index exists, so both changes go into
    // one commit.
    conn.execute("DELETE FROM sync_state WHERE key = ?", {std::string(NUMBER_DUPLICATES_KEY)});
    conn.commit();
    store_logger()->info("invoice numbering: unique index {} in place", LOCAL_NUMBER_INDEX);
  } catch (const utils::sqlite::DatabaseError& error) {
    // A database error is logged and rolled back instead of reaching the caller, so it does not
    // stop the start-up.
    store_logger()->error("invoice numbering migration failed: {}", error.what());
    conn.rollback();
  }
}

void enqueue(Connection& conn, std::string_view table, std::string_view sync_uid,
             std::string_view op, int64_t version) {
  if (!SYNC_OUTBOX_ENABLED.load() || sync_uid.empty()) return;
  if (table == "app_users" && !SYNC_USERS_OUTBOX.load()) return;
  // The outbox holds one entry per table and uid, and the latest call wins without comparing
  // versions: an upsert at version 3 followed by a delete at version 4 leaves just the delete at
  // 4.
  conn.execute(
      "INSERT INTO sync_outbox (table_name, sync_uid, op, version, queued_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(table_name, sync_uid) DO UPDATE SET "
      "op = excluded.op, version = excluded.version, queued_at = excluded.queued_at",
      {std::string(table), std::string(sync_uid), std::string(op), version, utc_now_iso()});
  // The outbox forgets the removal once the hub answers it; a hub started on an older copy of
  // its folder is sent it again.
  if (op == "delete") keep_own_removal(conn, table, sync_uid, version);
}

bool mark_deleted(Connection& conn, std::string_view table, int64_t row_id) {
  const json row = conn.query_one("SELECT sync_uid, sync_version, origin_device_id FROM " +
                                      utils::sqlite::quote_identifier(table) + " WHERE id = ?",
                                  {row_id});
  if (row.is_null()) return false;
  // A non-empty origin marks a mirrored row, whose deletion is not this installation's to
  // announce.
  if (row[2].is_string() && !row[2].get<std::string>().empty()) return false;
  // A stored 0 or NULL counts as version 1, so the tombstone is 2.
  int64_t version = row[1].is_number_integer() ? row[1].get<int64_t>() : 0;
  if (version == 0) version = 1;
  const std::string uid = row[0].is_string() ? row[0].get<std::string>() : std::string();
  // The deletion counts as one more change: a row at version 4 is queued as a delete at version 5.
  // The true below says that an own row was found, even when enqueue wrote nothing because the
  // outbox is off or the uid is empty.
  enqueue(conn, table, uid, "delete", version + 1);
  return true;
}

StoreClause store_clause(const std::string& store_id) {
  if (store_id.empty()) return {};
  // The text starts with AND, so it must follow an existing WHERE condition, with its parameter
  // bound in the matching position.
  return {" AND store_id = ?", {store_id}};
}

void apply_flags(const json& settings) {
  // Just the JSON boolean true enables replication; a 1 or the text "true" does not, and settings
  // that are no object switch everything off.
  const bool enabled = settings.is_object() && settings.value("enabled", json(false)) == true;
  const std::string role =
      settings.is_object() && settings.contains("role") && settings["role"].is_string()
          ? settings["role"].get<std::string>()
          : std::string();
  const bool active = enabled && (role == "store" || role == "manager");
  SYNC_OUTBOX_ENABLED.store(active);
  // app_users entries need both switches: with role "store" the outbox is on but enqueue still
  // drops users, with "manager" it takes them.
  SYNC_USERS_OUTBOX.store(active && role == "manager");
  std::string code;
  if (active && settings.contains("store_code") && settings["store_code"].is_string()) {
    code = utils::normalise_store_code(settings["store_code"].get<std::string>());
  }
  // Also set when inactive, so that a code from earlier settings does not stay in force.
  set_sync_store_code(std::move(code));
}

void apply_flags() { apply_flags(config::SecureConfig().get_hub_settings()); }

// Leaves the switches as apply_flags does for disabled settings; entries already in sync_outbox
// stay there.
void clear_flags() {
  SYNC_OUTBOX_ENABLED.store(false);
  SYNC_USERS_OUTBOX.store(false);
  set_sync_store_code("");
}

}  // namespace hub_sync

}  // namespace qv::services
