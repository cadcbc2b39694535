#include "services/store/restored_under_hub.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <system_error>

#include "services/store/chain_stops.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// The value of `key` in the sync_state of the store of `conn`; empty when it has none.
std::string state_of(Connection& conn, std::string_view key) {
  if (!conn.has_table("sync_state")) return "";
  const json value =
      conn.query_value("SELECT value FROM sync_state WHERE key = ?", {std::string(key)});
  return value.is_string() ? value.get<std::string>() : "";
}

// The hub a copy restored over `live` replicates with: its cursor scope, and whether the hub
// took own rows of either store.
struct HubSide {
  std::string scope;
  bool sent = false;
};

// The issuers of the own invoices of the store of `conn` that the hub answered: none of their
// changes waits in the outbox. Added to `issuers`, each once.
void answered_issuers(Connection& conn, json& issuers) {
  if (!conn.has_table("sync_outbox")) return;
  for (const json& row :
       conn.execute("SELECT DISTINCT issuer_nif FROM invoices WHERE origin_device_id = '' AND "
                    "invoice_type NOT LIKE 'SEED%' AND COALESCE(sync_uid, '') NOT IN (SELECT "
                    "sync_uid FROM sync_outbox WHERE table_name = 'invoices')")
           .rows) {
    if (std::find(issuers.begin(), issuers.end(), row[0]) == issuers.end()) {
      issuers.push_back(row[0]);
    }
  }
}

HubSide hub_side(Connection& copy, const std::filesystem::path& live, json* issuers = nullptr) {
  HubSide side;
  std::error_code absent;
  if (std::filesystem::exists(live, absent)) {
    Connection conn = Connection::open_read_only(live.string());
    side.scope = state_of(conn, HUB_CURSOR_SCOPE_KEY);
    side.sent = state_of(conn, HUB_OWN_SENT_KEY) == "1";
    if (issuers != nullptr) answered_issuers(conn, *issuers);
  }
  if (side.scope.empty()) side.scope = state_of(copy, HUB_CURSOR_SCOPE_KEY);
  side.sent = side.sent || state_of(copy, HUB_OWN_SENT_KEY) == "1";
  if (issuers != nullptr) answered_issuers(copy, *issuers);
  return side;
}

}  // namespace

bool comes_back_from_hub(const std::filesystem::path& candidate,
                         const std::filesystem::path& live) {
  Connection copy = Connection::open_read_only(candidate.string());
  const HubSide side = hub_side(copy, live);
  return !side.scope.empty() && side.sent;
}

void mark_restored_under_hub(const std::filesystem::path& candidate,
                             const std::filesystem::path& live) {
  // A hub switched off or left is none to wait for.
  if (!SYNC_OUTBOX_ENABLED.load()) return;
  Connection copy = Connection::open(candidate.string());
  json issuers = json::array();
  const HubSide side = hub_side(copy, live, &issuers);
  const std::string& scope = side.scope;
  if (scope.empty() || !side.sent) return;
  // What the copy had queued of rows other than invoices.
  json queued = json::object();
  for (const json& row :
       copy.execute("SELECT table_name, sync_uid, version FROM sync_outbox WHERE table_name != "
                    "'invoices'")
           .rows) {
    queued[row[0].get<std::string>() + "/" + row[1].get<std::string>()] = row[2];
  }
  copy.begin_immediate();
  for (const auto& [key, value] :
       {std::pair{HUB_RESTORED_KEY, std::string("1")},
        std::pair{HUB_RESTORED_QUEUE_KEY, queued.dump()},
        std::pair{HUB_RESTORED_ISSUERS_KEY, issuers.dump()},
        std::pair{HUB_RECOVERY_PENDING_KEY, std::string("1")},
        std::pair{HUB_CURSOR_KEY, std::string("0")}, std::pair{HUB_CURSOR_SCOPE_KEY, scope},
        std::pair{HUB_OWN_SENT_KEY, std::string("1")}}) {
    copy.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
                 {std::string(key), value});
  }
  copy.commit();
}

void note_own_rows_at_hub(Connection& conn) {
  conn.execute(
      "INSERT INTO sync_state (key, value) VALUES (?, '1') ON CONFLICT (key) DO UPDATE SET value "
      "= '1' WHERE value != '1'",
      {std::string(HUB_OWN_SENT_KEY)});
}

bool restored_under_hub(utils::sqlite::KeptStatements& kept) {
  const json value =
      kept.query_one("SELECT value FROM sync_state WHERE key = ?", {std::string(HUB_RESTORED_KEY)});
  return !value.is_null() && value[0] == "1";
}

bool keep_pending_own_change(utils::sqlite::KeptStatements& kept, const std::string& table,
                             const std::string& uid, int64_t version) {
  const json queued = kept.query_one(
      "SELECT version FROM sync_outbox WHERE table_name = ? AND sync_uid = ?", {table, uid});
  if (queued.is_null()) return false;
  const json copied = kept.query_one("SELECT value FROM sync_state WHERE key = ?",
                                     {std::string(HUB_RESTORED_QUEUE_KEY)});
  if (!copied.is_null() && copied[0].is_string()) {
    const json before = utils::parse_trusted_json_or_discarded(copied[0].get<std::string>());
    const auto entry = before.is_object() ? before.find(table + "/" + uid) : before.end();
    if (before.is_object() && entry != before.end() && *entry == queued[0]) {
      kept.run("DELETE FROM sync_outbox WHERE table_name = ? AND sync_uid = ?", {table, uid});
      return false;
    }
  }
  // `table` is one of the replicated tables the caller named from its own list.
  kept.run("UPDATE " + table + " SET sync_version = ? WHERE sync_uid = ?", {version + 1, uid});
  kept.run("UPDATE sync_outbox SET version = ? WHERE table_name = ? AND sync_uid = ?",
           {version + 1, table, uid});
  return true;
}

}  // namespace qv::services
