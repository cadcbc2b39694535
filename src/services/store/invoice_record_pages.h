// Stored invoice records: the record of a row, and every record in listing order cut to a few
// keys, read in one pass without loading the whole dictionaries.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

// The columns an invoice record is read from, and the record of one such row: the stored
// invoice dictionary with db_id, hash_value, previous_hash, aeat_status, store_id, mirrored and
// annulled; null for a row without a dictionary.
extern const char* const INVOICE_RECORD_COLUMNS;
json invoice_record_of_row(const json& row);

// Every record in listing order (newest generation time first, then highest id) cut to `keys`
// of its stored dictionary: an object of those it holds, in the order given, then db_id,
// hash_value and aeat_status of its row, handed to `visit` as it is read; a row without a
// dictionary is left out. `keys` are our own names, never a caller's.
void for_each_invoice_excerpt(const StorageService& store, std::span<const std::string> keys,
                              const std::function<void(json&)>& visit);

}  // namespace qv::services
