// The records the submission queue sent without an answer that settles them, kept in their own
// table: marked before the envelope leaves (StorageService::mark_in_flight), cleared in the
// transaction that stores the agency's answer. A record so marked may be held by the agency,
// so it is never deleted here. Each mark counts the sends it has seen: a mark found in place when
// a send begins tells that an earlier send went unanswered (its answer lost, or the process
// ended before it came).
#pragma once

#include <cstdint>

#include "utils/sqlite_db.h"

namespace qv::services {

// Creates aeat_in_flight when missing, on the start-up's connection; a failure is logged and
// the start-up goes on. Does not commit.
void init_aeat_in_flight_schema(utils::sqlite::Connection& conn);

// Each inside the caller's transaction. hold_in_flight counts one more send on a mark in place.
void hold_in_flight(utils::sqlite::Connection& conn, int64_t invoice_id);
void clear_in_flight(utils::sqlite::Connection& conn, int64_t invoice_id);
bool is_in_flight(utils::sqlite::Connection& conn, int64_t invoice_id);
// Whether the row's mark has seen more than one send: one before the latest went unanswered.
bool sent_unanswered_before(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services
