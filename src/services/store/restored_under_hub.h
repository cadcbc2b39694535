// A store restored from an older copy of itself while it replicates with a hub: its next cycle
// takes back from the hub every own record sent since the copy was taken, and the store issues
// nothing before they are back, so its chain continues from the record the hub holds last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/sqlite_kept.h"

namespace qv::services {

// The sync_state key set ("1") by such a restore, beside HUB_RECOVERY_PENDING_KEY: the
// recovery's pulls ask for all of this installation's own records, not only those of its last
// claim. Cleared with HUB_RECOVERY_PENDING_KEY once the pull has reached the hub's end.
inline constexpr std::string_view HUB_RESTORED_KEY = "hub_restored";

// The sync_state key set beside HUB_RESTORED_KEY to the changes the copy still had queued, of rows
// other than invoices: {"table/uid": version}. Made before the copy was taken, they are older than
// a later version the hub holds of their row.
inline constexpr std::string_view HUB_RESTORED_QUEUE_KEY = "hub_restored_queue";

// The sync_state key set beside HUB_RESTORED_KEY to the issuers whose own records the hub may hold
// (a JSON array): those of own invoices the hub answered, in the live store or the copy. Another
// issuer of the store issues while records come back. Cleared with HUB_RESTORED_KEY.
inline constexpr std::string_view HUB_RESTORED_ISSUERS_KEY = "hub_restored_issuers";

// The sync_state key of the hub address, role and store code the pull cursor was taken under (a
// cursor of another hub or scope means nothing): set by the first pull, so a store that holds
// it has replicated with a hub.
inline constexpr std::string_view HUB_CURSOR_SCOPE_KEY = "hub_cursor_scope";

// The sync_state key set ("1") once the hub holds an own row of this installation, one it took
// or one it gave back as this installation's own (a claim's records): only then can the hub hold
// what an older copy of the store lacks, or keep a record the store removes.
inline constexpr std::string_view HUB_OWN_SENT_KEY = "hub_own_sent";

// Sets HUB_OWN_SENT_KEY on `conn`, inside the transaction that brings an own row the hub holds
// (a pulled page, a claim's move of mirrors); a push the hub answered sets it after the answer.
void note_own_rows_at_hub(utils::sqlite::Connection& conn);

// Whether the copy at `candidate`, restored over the store at `live`, comes back from a hub:
// either replicates with one and the hub took own rows of either (mark_restored_under_hub marks
// it then). Store errors reach the caller.
bool comes_back_from_hub(const std::filesystem::path& candidate, const std::filesystem::path& live);

// When replication is active and the hub took own rows of the store at `live` or of its copy at
// `candidate`, marks the copy (before it replaces the live store) to come back from the hub:
// HUB_RESTORED_KEY and
// HUB_RECOVERY_PENDING_KEY set, the pull cursor from the beginning, the live store's cursor
// scope kept so that the first pull reads under it, and the issuers whose records the hub may
// hold (HUB_RESTORED_ISSUERS_KEY). Store errors reach the caller.
void mark_restored_under_hub(const std::filesystem::path& candidate,
                             const std::filesystem::path& live);

// Whether the store of `kept` is marked HUB_RESTORED_KEY.
bool restored_under_hub(utils::sqlite::KeptStatements& kept);

// Inside a pulled page of such a store: its own row `uid` of `table` comes back at `version`,
// later than the restored row's. A change made here since the restore, waiting in the outbox, is
// the newer one: the row and its entry are raised past `version`, so that it goes out over the
// hub's, and true is answered. False when nothing waits, or only a change the copy had queued
// (HUB_RESTORED_QUEUE_KEY), whose entry is dropped: the hub's version is to be applied.
bool keep_pending_own_change(utils::sqlite::KeptStatements& kept, const std::string& table,
                             const std::string& uid, int64_t version);

}  // namespace qv::services
