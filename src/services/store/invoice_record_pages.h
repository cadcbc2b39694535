// Every stored invoice record in listing order (newest generation time first), read a page at a
// time: the order is taken once as ids, then each page is read by its ids, so a long listing
// costs one pass, not one scan per page as LIMIT/OFFSET does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The ids of every invoice, newest generation time first, then highest id.
std::vector<int64_t> invoice_ids_in_listing_order(const StorageService& store);
// The records of these ids, in the order given; an id without a record is left out.
std::vector<json> invoice_records_of(const StorageService& store, std::span<const int64_t> ids);

}  // namespace qv::services
