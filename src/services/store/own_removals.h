// The removals of own rows of the replicated tables this installation queued for the hub, kept
// after the hub took them: the outbox forgets a removal once it is answered, and a hub started on
// a copy of its folder from before it still holds the row. When the hub is found behind, they go
// to it again with the own rows, ahead of them, for every row this store does not hold again.
// One row a removed row: its table, sync_uid and the tombstone's version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/sqlite_db.h"

namespace qv::services {

// Creates own_removals when missing; a failure is logged and the start goes on. Does not commit.
void init_own_removals_schema(utils::sqlite::Connection& conn);

// Keeps, inside the transaction that queues it, the removal of the own row `sync_uid` of `table`
// at the tombstone's `version` (a later removal of the row replaces it).
void keep_own_removal(utils::sqlite::Connection& conn, std::string_view table,
                      std::string_view sync_uid, int64_t version);

// Queues again, inside the caller's transaction, the kept removals of `table` whose row this
// store does not hold (a restore or a refused removal may bring a row back under its sync_uid).
// How many were queued.
int64_t queue_own_removals(utils::sqlite::Connection& conn, const std::string& table,
                           const std::string& queued_at);

// Whether `conn`'s store keeps any removal.
bool any_own_removal(utils::sqlite::Connection& conn);

// Copies into `into` (whose own_removals is created) the removals `from` keeps, inside `into`'s
// transaction: a restore of an older copy keeps the removals the live store made.
void carry_own_removals(utils::sqlite::Connection& from, utils::sqlite::Connection& into);

}  // namespace qv::services
