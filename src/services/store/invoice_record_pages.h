// Stored invoice records: the record of a row, and values of every record in listing order,
// read in one pass without loading the whole dictionaries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

// The columns an invoice record is read from, and the record of one such row: the stored
// invoice dictionary with db_id, hash_value, previous_hash, aeat_status, store_id, mirrored and
// annulled; null for a row without a dictionary, StoredInvoiceUnreadable for one whose data is
// no JSON object.
extern const char* const INVOICE_RECORD_COLUMNS;
json invoice_record_of_row(const json& row);

// Which rows an excerpt reads: of one store (every store when empty), at most `limit` of them
// (all when 0); with `ids`, only the rows of those ids, in id order.
struct ExcerptRows {
  std::string store_id;
  int64_t limit = 0;
  std::optional<std::vector<int64_t>> ids;
};

// Every row with a stored dictionary in listing order (newest generation time first, then
// highest id) or of the ids asked for, as the values of `terms`: each an SQL expression of our own
// over the row that answers a JSON text (as "->" and json_quote do) or NULL. `visit` gets each
// value read as the whole dictionary would hold it, a discarded value for NULL.
void for_each_invoice_terms(const StorageService& store, std::span<const std::string> terms,
                            const std::function<void(std::span<const json>)>& visit,
                            const ExcerptRows& rows = {});
// The term of the value under `key` (our own name, or a path such as "issuer.name") of the
// stored dictionary; NULL where it has none.
std::string stored_value(std::string_view key);

}  // namespace qv::services
