// The triggers that queue this installation's changes of the replicated tables for the hub:
// every road that writes an own row passes through them, so none queues by hand.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// For each replicated table, while the connection's outbox mode says so (users only in
// the head office's mode) and for own rows only (never a seed record): an insert queues the row
// as an upsert of its version; an update that changes a column that travels (but a few kept for
// this installation alone) or the store code raises the version by one, stamps sync_updated_at and queues that version. Deletions are
// queued by the operations that delete a record (hub_sync::mark_deleted): a split or a purge
// removes rows here and nowhere else. Created after every column addition, and replaced when
// the columns changed. Does not commit.
void init_sync_outbox_triggers(utils::sqlite::Connection& conn);

}  // namespace qv::services
