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

// Records that the customer kept under `nif` corrects the one kept under `former_nif`; nothing
// for a blank or equal pair. `nif` is a current key from then on, never a former one. Does not
// commit.
void record(utils::sqlite::Connection& conn, const std::string& former_nif, const std::string& nif);

// `nif` and every tax ID a chain of corrections links it to, either way.
std::set<std::string> linked(utils::sqlite::Connection& conn, const std::string& nif);

}  // namespace qv::services::customer_corrections
