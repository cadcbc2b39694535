// What a removed invoice billed, made billable again in the removal's transaction, or named by
// the row that gives the record back.
#pragma once

#include <cstdint>

#include "utils/sqlite_db.h"

namespace qv::services {

// The delivery notes the invoice `invoice_id` invoiced are delivered, the quote slots it filled
// are empty, each quote's status what its invoices left standing say, and no recurring
// template's history names it. Runs on `conn` inside its open transaction.
void release_billed(utils::sqlite::Connection& conn, int64_t invoice_id);

// What the invoice row `from` billed (the same three) named by the row `to` instead: the record
// came back under a new row. Runs on `conn` inside its open transaction.
void move_billed(utils::sqlite::Connection& conn, int64_t from, int64_t to);

}  // namespace qv::services
