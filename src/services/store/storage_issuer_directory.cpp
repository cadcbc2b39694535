/*
 * Passes issuer lookups straight to the store and turns its JSON null into an empty optional, so
 * callers test presence.
 */
#include "services/store/storage_issuer_directory.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"

namespace qv::services {

std::optional<json> StorageIssuerDirectory::get_issuer(const std::string& nif) {
  json row = store_.get_issuer(nif);
  if (row.is_null()) return std::nullopt;
  return row;
}

int64_t StorageIssuerDirectory::get_issuer_count() { return store_.get_issuer_count(); }

}  // namespace qv::services
