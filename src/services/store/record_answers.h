// What the agency's answers to the records mean for the stored rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/sqlite_db.h"

namespace qv::services {

// SQL terms over the column aeat_status, each beginning " AND ": true when the status is no
// rejection (is_rejected_status; NULL counts as empty).
std::string not_rejected_sql();

// SQL terms over the column aeat_status, beginning " AND ": true when the agency answered that
// it holds the record: it
// accepted it (with errors or not, a detail after ":" or none), or it holds one under its number
// already (code 3000). No installation can undo what it holds.
std::string agency_holds_sql();

// Sets the annulled mark of the own invoices that the annulment row `annulment_id` names (same
// issuer, full number and environment), inside the caller's transaction; nothing for a row that
// is no annulment.
void hold_annulled(utils::sqlite::Connection& conn, int64_t annulment_id);

// Clears the annulled mark of the own invoices that the annulment row `annulment_id` names,
// inside the caller's transaction; another annulment of the invoice that stands, or that the
// agency answered as held, keeps the mark.
void release_annulled(utils::sqlite::Connection& conn, int64_t annulment_id);

// The fingerprint of the own invoice the annulment row `annulment_id` annuls (same issuer, full
// number and environment): the record the agency holds under the annulment's number. None for
// a row that is no annulment or an invoice the store does not hold.
std::optional<std::string> annulled_record_hash(utils::sqlite::Connection& conn,
                                                int64_t annulment_id);

}  // namespace qv::services
