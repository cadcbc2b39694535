#include "hub_server/hub_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "hub_server/core.h"
#include "utils/sqlite_db.h"

namespace qv::hub {

using utils::sqlite::Connection;

namespace {

constexpr std::string_view SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS tenants (id TEXT PRIMARY KEY, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS devices (tenant_id TEXT NOT NULL, device_id TEXT NOT NULL, "
    "role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', store_name TEXT NOT NULL DEFAULT "
    "'', app_version TEXT NOT NULL DEFAULT '', registered_at TEXT NOT NULL, last_seen TEXT NOT "
    "NULL, last_push_seq INTEGER NOT NULL DEFAULT 0, secret_hash TEXT NOT NULL DEFAULT '', "
    "recovered_through INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tenant_id, device_id))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_store ON devices(tenant_id, store_code) "
    "WHERE store_code != ''",
    "CREATE TABLE IF NOT EXISTS records (tenant_id TEXT NOT NULL, table_name TEXT NOT NULL, "
    "sync_uid TEXT NOT NULL, origin_device_id TEXT NOT NULL, store_id TEXT NOT NULL DEFAULT '', "
    "doc_key TEXT NOT NULL DEFAULT '', version INTEGER NOT NULL DEFAULT 1, op TEXT NOT NULL "
    "DEFAULT 'upsert', payload TEXT NOT NULL DEFAULT '{}', seq INTEGER NOT NULL, updated_at "
    "TEXT NOT NULL DEFAULT '', PRIMARY KEY (tenant_id, table_name, sync_uid))",
    "CREATE INDEX IF NOT EXISTS idx_records_seq ON records(tenant_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_records_store_seq ON records(tenant_id, store_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_records_origin_seq ON records(tenant_id, origin_device_id, "
    "seq)",
    "CREATE INDEX IF NOT EXISTS idx_records_doc ON records(tenant_id, table_name, doc_key)",
    // The invoices that follow a fingerprint: one record after each record. A stored payload
    // that is no JSON (rows of early versions) reads as none.
    "CREATE INDEX IF NOT EXISTS idx_records_link ON records(tenant_id, CASE WHEN "
    "json_valid(payload) THEN json_extract(payload, '$.previous_hash') END) WHERE table_name = "
    "'invoices' AND op = 'upsert'",
    // The invoice of a fingerprint: the record another one follows.
    "CREATE INDEX IF NOT EXISTS idx_records_hash ON records(tenant_id, CASE WHEN "
    "json_valid(payload) THEN json_extract(payload, '$.hash_value') END) WHERE table_name = "
    "'invoices' AND op = 'upsert'",
    // The invoices whose payload carries the links of versions a correction replaced.
    "CREATE INDEX IF NOT EXISTS idx_records_superseded ON records(tenant_id) WHERE table_name "
    "= 'invoices' AND op = 'upsert' AND CASE WHEN json_valid(payload) THEN json_type(payload, "
    "'$.superseded') END = 'array'",
    // The latest hand-over to each device: the digest of its claim code, until when it is
    // good, when and from which address it was used, and the device it replaces, if named.
    "CREATE TABLE IF NOT EXISTS handovers (tenant_id TEXT NOT NULL, device_id TEXT NOT NULL, "
    "role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', granted_by TEXT NOT NULL, "
    "granted_at TEXT NOT NULL, claim_hash TEXT NOT NULL DEFAULT '', expires_at TEXT NOT NULL "
    "DEFAULT '', used_at TEXT NOT NULL DEFAULT '', used_from TEXT NOT NULL DEFAULT '', replaces "
    "TEXT NOT NULL DEFAULT '', PRIMARY KEY (tenant_id, device_id))",
    // Devices a claim retired: what they held, the digest of their secret (so they are told
    // they are retired), the device that holds their place now, and the highest seq when they
    // were retired (pulls after it carry the move of their records to the stores); the one
    // delivery of what it held: once begun open until `delivery_until` and never past
    // `delivery_ends`, ended at `delivered_at`; and when the device in its place opened the
    // chain, at a pull of all it held (`successor_recovered_at`): from then on that device
    // issues the chain's numbers, and no invoice of the retired one is taken any more.
    "CREATE TABLE IF NOT EXISTS retired_devices (tenant_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', secret_hash TEXT NOT NULL "
    "DEFAULT '', replaced_by TEXT NOT NULL, retired_at TEXT NOT NULL, after_seq INTEGER NOT NULL "
    "DEFAULT 0, delivery_until TEXT NOT NULL DEFAULT '', delivery_ends TEXT NOT NULL DEFAULT '', "
    "delivered_at TEXT NOT NULL DEFAULT '', successor_recovered_at TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (tenant_id, device_id))",
    // The invoices a retired device delivered that the hub refused, named to the device in its
    // place (`device_id`) at its pulls from `after_seq` on.
    "CREATE TABLE IF NOT EXISTS refused_deliveries (tenant_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, from_device_id TEXT NOT NULL, table_name TEXT NOT NULL, sync_uid TEXT NOT NULL, "
    "doc_key TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL, after_seq INTEGER NOT NULL, PRIMARY "
    "KEY (tenant_id, from_device_id, table_name, sync_uid))",
    // The installation each series of an issuer belongs to: the first the hub saw issue in it.
    // Series whose reference keys fold alike ("S" and "s") are one series.
    "CREATE TABLE IF NOT EXISTS series_owners (tenant_id TEXT NOT NULL, issuer_nif TEXT NOT "
    "NULL, series_key TEXT NOT NULL, series TEXT NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY "
    "(tenant_id, issuer_nif, series_key))",
    // The fingerprints of invoices the hub refused and never held: a record that follows one is
    // neither the first of a chain begun before the hub nor a correction in its first version's
    // place. One refused for what it bills, not for its place, stays a link of its device's
    // chain: `follows` is the record it follows (NULL for one refused for its place), and
    // `record` the envelope (payload and reason in it) the device in its place recovers it from.
    "CREATE TABLE IF NOT EXISTS refused_links (tenant_id TEXT NOT NULL, issuer_nif TEXT NOT NULL, "
    "hash_value TEXT NOT NULL, device_id TEXT NOT NULL DEFAULT '', follows TEXT, sync_uid TEXT "
    "NOT NULL DEFAULT '', record TEXT, PRIMARY KEY (tenant_id, issuer_nif, hash_value))",
    // The runs of the hub on this folder, oldest first (the latest HubRun::KEPT_RUNS): each
    // start's identity, and each tenant's highest seq then (a tenant without records then has
    // no row). A copy of the folder carries those before it.
    "CREATE TABLE IF NOT EXISTS hub_runs (ordinal INTEGER PRIMARY KEY, run_id TEXT NOT NULL "
    "UNIQUE)",
    "CREATE TABLE IF NOT EXISTS hub_run_starts (run_id TEXT NOT NULL, tenant_id TEXT NOT NULL, "
    "start_seq INTEGER NOT NULL, PRIMARY KEY (run_id, tenant_id))",
};

// Columns a hub.db of an earlier version lacks: table, column, definition.
constexpr std::array<std::array<std::string_view, 3>, 15> ADDED_COLUMNS = {{
    {"retired_devices", "delivery_until", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "successor_recovered_at", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "delivery_ends", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "delivered_at", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "secret_hash", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "recovered_through", "INTEGER NOT NULL DEFAULT 0"},
    {"handovers", "claim_hash", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "expires_at", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "used_at", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "used_from", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "replaces", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "device_id", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "follows", "TEXT"},
    {"refused_links", "sync_uid", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "record", "TEXT"},
}};

}  // namespace

void build_schema(Connection& conn) {
  for (const std::string_view sql : SCHEMA) conn.execute(sql);
  // A hub.db of an earlier version: devices from before device secrets are claimed with a
  // claim code.
  for (const auto& [table, column, definition] : ADDED_COLUMNS) {
    const std::vector<std::string> columns = utils::sqlite::table_columns(conn, table);
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
      conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                   " " + std::string(definition));
    }
  }
  // A hand-over from before claim codes can never be claimed: the manager hands over again.
  conn.execute("DELETE FROM handovers WHERE claim_hash = ''");
  // Store codes pushed before they were normalised, or upper-cased by another rule than the
  // one devices register under: each read as the store-code rule reads it.
  for (const json& row : conn.execute("SELECT DISTINCT tenant_id, store_id FROM records").rows) {
    const std::string stored = row[1].get<std::string>();
    const std::string code = store_code_of(stored);
    if (code != stored) {
      conn.execute("UPDATE records SET store_id = ? WHERE tenant_id = ? AND store_id = ?",
                   {code, row[0], stored});
    }
  }
}

std::string stored_member(const char* name) {
  return std::string("CASE WHEN json_valid(payload) THEN json_extract(payload, '$.") + name +
         "') END";
}

int64_t max_seq(Connection& conn, const std::string& tenant_id) {
  return conn
      .query_value("SELECT COALESCE(MAX(seq), 0) FROM records WHERE tenant_id = ?", {tenant_id})
      .get<int64_t>();
}

int64_t max_seq_of(Connection& conn, const std::string& tenant_id, const std::string& device_id) {
  return conn
      .query_value(
          "SELECT COALESCE(MAX(seq), 0) FROM records WHERE tenant_id = ? AND origin_device_id = ?",
          {tenant_id, device_id})
      .get<int64_t>();
}

}  // namespace qv::hub
