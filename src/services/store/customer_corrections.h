// One customer under several tax IDs: a customer record saved to correct another's tax ID names
// the one it corrects, so that an invoice to the former tax ID and a rectificative to the
// corrected one bill the same customer.
#pragma once

#include <set>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::customer_corrections {

// Records that the customer kept under `nif` corrects the one kept under `former_nif` from the
// Madrid day of today on; nothing for a blank or equal pair, nor for a correction already
// recorded. `nif` is a current key from then on, never a former one. Its books follow in the
// same transaction: the ledger's triggers on the table queue the move of what the customer owes
// (ledger_party_transfers). Does not commit.
void record(utils::sqlite::Connection& conn, const std::string& former_nif, const std::string& nif);

// The tax ID the customer kept under `nif` goes by on the ISO day `date`: `nif` followed along
// the corrections recorded on or before that day (one recorded undated counts from always).
std::string current_at(utils::sqlite::Connection& conn, const std::string& nif,
                       const std::string& date);

// `nif` and every tax ID a chain of corrections links it to, either way.
std::set<std::string> linked(utils::sqlite::Connection& conn, const std::string& nif);

}  // namespace qv::services::customer_corrections
