// The versions a correction replaced, as a corrected invoice's sync payload carries them
// (`superseded`, oldest first), and their return to superseded_records when the installation's
// own invoice comes back from the hub (a store moved to a new computer).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::services::superseded_versions {

using json = nlohmann::json;

// The place after every record held, current or replaced: a row put there is the last of the
// chain order until the chain is ordered again.
inline constexpr std::string_view NEXT_CHAIN_PLACE =
    "(SELECT MAX(COALESCE((SELECT MAX(chain_seq) FROM invoices), 0), COALESCE((SELECT "
    "MAX(chain_seq) FROM superseded_records), 0)) + 1)";

// The replaced versions of the invoices of `uids` (a JSON list of sync uids), by uid, oldest
// first: each with its link (hash_value, previous_hash) and what its fingerprint was computed
// from.
json of_invoices(utils::sqlite::Connection& conn, const std::string& uids);

// Stores the replaced versions `payload` carries for the own invoice `uid`, after the rows
// held: those of its fingerprints not held yet, each at the place after every record (the chain
// is then ordered by its links). The number of versions stored.
int64_t restore(utils::sqlite::KeptStatements& kept, const std::string& uid, const json& payload);

}  // namespace qv::services::superseded_versions
