// Removals of own invoices the hub has not answered yet. A delete under a hub is kept, as the hub
// would be sent the row, until the hub answers its removal: taken, it is forgotten; refused (the
// hub keeps the record: rectificatives of another installation name it, a record follows it
// there), the record comes back as the hub holds it, so the store neither lacks it nor numbers it
// again. Until the hub answers, the issuer's chain waits (refuse_while_coming_back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/sqlite_db.h"

namespace qv::services {

class StorageService;

// The sync_state key of the kept removals: a JSON array of
// {sync_uid, invoice_id, issuer_nif, number, record, queued}: `record` the row as it would be
// sent, `queued` whether a change of it waited in the outbox; `invoice_id` the row's id, which
// what it billed still names (absent in entries kept by earlier releases).
inline constexpr std::string_view HUB_REMOVALS_KEY = "hub_removals";

// Inside the delete's transaction, before the own invoice `invoice_id` and its outbox entry go:
// keeps it while replication is active and the hub holds rows of this installation, taken from
// it or given back to it as its own (HUB_OWN_SENT_KEY). Whether it was kept.
bool keep_removal(utils::sqlite::Connection& conn, int64_t invoice_id);

// The full number of an own invoice of `issuer_nif` whose removal the hub has not answered yet;
// empty when none.
std::string awaited_removal(utils::sqlite::Connection& conn, const std::string& issuer_nif);

// The hub took the removal of `sync_uid`: it is forgotten, and what the record billed is
// billable again, in one transaction.
void end_removal(const StorageService& store, const std::string& sync_uid);

// The hub refused the removal of `sync_uid` and keeps the record: the row comes back as it was
// kept, an own row of the device `own_device_id` (its queued change queued again, a cancellation
// record marking its invoice again, what it billed naming its new row), and the removal is
// forgotten. Its full number when it is
// back; empty when nothing was kept of it, or it cannot come back (logged; kept, for the next
// refusal).
std::string give_back(const StorageService& store, const std::string& sync_uid,
                      const std::string& own_device_id);

}  // namespace qv::services
