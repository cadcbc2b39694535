// The content hashes kept with an issued record's documents, by which a file under their names
// is told to be the record's own.
#include <nlohmann/json.hpp>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;

// Only the store's own records are looked at. An unknown fingerprint, a mirrored record and a
// record without hashes give the same empty pair, so an empty hash means there is nothing to
// compare a file with.
DocumentHashes StorageService::get_document_hashes(const std::string& fingerprint) const {
  return with_connection([&](Connection& conn) {
    const json row = conn.query_one(
        "SELECT pdf_sha256, html_sha256 FROM invoices WHERE hash_value = ? AND "
        "origin_device_id = ''",
        {fingerprint});
    if (row.is_null()) return DocumentHashes{};
    return DocumentHashes{storage_rows::text_or_empty(row[0]), storage_rows::text_or_empty(row[1])};
  });
}

// Replaces both hashes at once: an empty one is stored as NULL and wipes the old value. To change
// just one, pass the other as get_document_hashes returned it. False means no own record has this
// fingerprint.
bool StorageService::set_document_hashes(const std::string& fingerprint,
                                         const DocumentHashes& hashes) const {
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE invoices SET pdf_sha256 = ?, html_sha256 = ? WHERE hash_value = ? AND "
        "origin_device_id = ''",
        {hashes.pdf.empty() ? json(nullptr) : json(hashes.pdf),
         hashes.html.empty() ? json(nullptr) : json(hashes.html), fingerprint});
    const bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

// Goes by the stored PDF path alone, with NULL and empty alike taken as none; whether the file
// exists is not checked.
std::vector<int64_t> StorageService::get_documented_invoice_ids() const {
  return with_connection([&](Connection& conn) {
    std::vector<int64_t> ids;
    for (const json& row : conn.execute("SELECT id FROM invoices WHERE origin_device_id = '' AND "
                                        "COALESCE(pdf_path, '') != '' ORDER BY id")
                               .rows) {
      ids.push_back(row[0].get<int64_t>());
    }
    return ids;
  });
}

}  // namespace qv::services
