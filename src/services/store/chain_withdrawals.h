// Own records the hub refused and this installation took out of its chain of records: the next
// record follows the last one the hub holds, and the refused one stays on the disk, named, until
// a person deletes or corrects it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sqlite_db.h"

namespace qv::services {

class StorageService;

// The sync_state key of the withdrawn records: a JSON array of their sync_uids.
inline constexpr std::string_view HUB_WITHDRAWN_KEY = "hub_withdrawn";

// " AND <sync_uid column> NOT IN (the withdrawn ones)", for a query of own invoices.
std::string not_withdrawn_sql(std::string_view sync_uid_column = "sync_uid");

// Takes the own invoice `sync_uid` out of its chain, in one write transaction, when nothing
// else holds it there: no own record follows it, no correction replaced a version of it, and no
// agency holds it or may (only a record still queued and not sent, or one signed locally). True
// when it is withdrawn now or was already. Checked under the chain lock (utils::ChainLock) an
// issue takes. A cancellation record withdrawn no longer marks its invoice annulled.
bool withdraw_from_chain(const StorageService& store, const std::string& sync_uid);

// The own cancellation record `sync_uid`, which the hub refused and never held, removed here when
// nothing but its place holds it (as withdraw_from_chain asks) and it heads its chain: in one
// write transaction under the chain lock, its invoice no longer annulled, and its removal queued
// for the hub, so neither side keeps it. False when it is none such; a cancellation an agency may
// hold stays.
bool remove_refused_cancellation(const StorageService& store, const std::string& sync_uid);

// Before the own invoice `sync_uid` of `issuer`, following `previous_hash` (none: a first
// record), comes back from the hub as a record it refused: withdrawn when another own record
// holds its place here, or `place_left` (a record refused after it held that place where it was
// made), as it was there. True when it is withdrawn now or was already.
bool withdraw_returning(const StorageService& store, const std::string& sync_uid,
                        const std::string& issuer, const std::string& previous_hash,
                        bool place_left);

// The withdrawn records' sync_uids.
std::vector<std::string> withdrawn_records(const StorageService& store);

// The ids of the withdrawn records, on `conn`.
std::set<int64_t> withdrawn_invoice_ids(utils::sqlite::Connection& conn);

// Inside the caller's transaction: whether the invoice `invoice_id` is withdrawn, and its
// return to the chain (its correction) or its removal ending the withdrawal.
bool is_withdrawn(utils::sqlite::Connection& conn, int64_t invoice_id);
void end_withdrawal(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services
