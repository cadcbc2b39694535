// Hub replication as far as the local store needs it: the replication schema of the store's
// tables, the per-issuer numbering index, the identity of new own rows, the outbox writes
// made inside the store's transactions, and the switches of the store's replication settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

namespace hub_sync {

// Identity of a row created on this installation.
struct SyncIdentity {
  // 32 lower-case hexadecimal characters of a random version-4 UUID.
  std::string sync_uid;
  // The current UTC time, ISO 8601 with "+00:00".
  std::string sync_updated_at;
};
SyncIdentity new_sync_identity();

// The current UTC time as the replication columns and the outbox write it.
std::string utc_now_iso();

// Replication columns, uid back-fill, uid indexes and triggers of every replicated table, the
// per-origin budget numbering and the outbox and state tables. Does not commit, except the
// budgets rebuild, which commits its own work.
void init_hub_schema(utils::sqlite::Connection& conn);

// Rebuilds `budgets` once so that (series, budget_number) is unique per origin. Errors
// propagate.
void migrate_budget_uniqueness_hub(utils::sqlite::Connection& conn);

// The partial unique index over this installation's invoice numbers, or, while two own rows
// share issuer, series and number, their list under NUMBER_DUPLICATES_KEY. Never throws.
void migrate_local_number_uniqueness(utils::sqlite::Connection& conn);

// Queues one outbox entry inside the caller's transaction; nothing while the outbox is off, the
// uid is empty, or the table is app_users and users are not queued. The inserts and changes of
// own rows are queued by the replicated tables' triggers (sync_outbox_schema.h).
void enqueue(utils::sqlite::Connection& conn, std::string_view table, std::string_view sync_uid,
             std::string_view op = "upsert", int64_t version = 1);

// Queues the deletion of an own row; false for a missing or mirrored row. Runs before the
// delete, in the caller's transaction.
bool mark_deleted(utils::sqlite::Connection& conn, std::string_view table, int64_t row_id);

// The store filter of a read: " AND store_id = ?" with the code as its one parameter, or no
// condition for an empty code (this installation's rows and every mirrored row).
struct StoreClause {
  std::string sql;
  std::vector<json> params;
};
StoreClause store_clause(const std::string& store_id);

// Switches the store's replication settings from the hub settings (`settings` null: the
// stored ones). Replication is active when `enabled` is true and `role` is "store" or
// "manager"; users are queued only for "manager"; the store code is the settings' store_code
// upper-cased while active, else empty. The hub sync service is their only caller at run time.
void apply_flags(const json& settings);
void apply_flags();
void clear_flags();

}  // namespace hub_sync

}  // namespace qv::services
