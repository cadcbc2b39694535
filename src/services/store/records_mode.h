// The mode a store's records are in, which holds until the program's own change of mode records
// another: a settings file copied in from another store never switches it by itself.
#pragma once

#include <optional>
#include <string>

namespace qv::services {

class StorageService;

// The SIF mode the records of `store` are in: the one the program's own change of mode recorded
// last (record_mode_change), else the environment of the newest own record of an issuer
// established in Spain (whose records follow the setting; a chain's anchor is none); none when
// neither is there. Throws the database's error.
std::optional<std::string> records_mode(const StorageService& store);

// Records `mode` as the one the records of `store` are in from now on; a database error is
// logged, never thrown.
void record_mode_change(const StorageService& store, const std::string& mode);

}  // namespace qv::services
