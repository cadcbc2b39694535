// The own records this store dropped itself: deleted (the chain's head removed) or left out by a
// restore of a copy that lacked them. Their files in the data folder are known for this store's
// own leftovers, never another store's. Kept as rows of sync_state, whose table every store has.
#pragma once

#include <string>

#include "utils/sqlite_db.h"

namespace qv::services {

// Notes, inside the caller's transaction, that the record of fingerprint `hash_value` left this
// store.
void note_dropped(utils::sqlite::Connection& conn, const std::string& hash_value);

// Whether the record of fingerprint `hash_value` is one this store dropped.
bool was_dropped(utils::sqlite::Connection& conn, const std::string& hash_value);

// Whether `conn`'s store notes any dropped record.
bool any_dropped(utils::sqlite::Connection& conn);

// Copies into `into` the records `from` notes as dropped, inside `into`'s transaction.
void carry_dropped(utils::sqlite::Connection& from, utils::sqlite::Connection& into);

}  // namespace qv::services
