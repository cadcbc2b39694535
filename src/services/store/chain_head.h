// The head of an issuer's own chain of records, read for its fingerprint alone.
#pragma once

#include <optional>
#include <string>

namespace qv::services {

class StorageService;

// The fingerprint of the head StorageService::get_last_invoice_hash reads (an empty issuer or
// environment reads across all), without reading its record: empty when the chain has no row.
std::string last_chain_hash(const StorageService& store, const std::string& issuer_nif = "",
                            const std::optional<std::string>& environment = {});

}  // namespace qv::services
