// The rectificatives standing in an invoice's chain and the invoice a chain starts from, read on
// a connection of the store (inside the caller's transaction).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services {

// The rectificatives standing in the chain of the issuer's invoice `original_number` (those of
// it, of each of them and so on, whatever the case and white space of their references; one
// annulled or rejected is left out, its own rectificatives stay in), and their stored totals
// summed in cents: what they add to what that invoice bills. Store errors propagate.
struct RectifiedChain {
  std::vector<int64_t> ids;
  int64_t cents = 0;
};
RectifiedChain rectified_chain(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                               const std::string& original_number, const std::string& environment);

// StorageService::find_invoice_by_reference on `conn`.
json invoice_by_reference(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                          const std::string& reference, const std::string& environment);

// The invoice the chain of the row `invoice_id` starts from: for a rectificative, the stored
// invoice it names (followed up while that is a rectificative too); the row itself when it is no
// rectificative or names none that is stored.
int64_t chain_start(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services
