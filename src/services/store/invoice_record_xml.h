// The record XML an invoice row holds: read, and stored once into an own row that holds none, so
// the copy the submission queue sent is never replaced.
#pragma once

#include <cstdint>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

// Stores `xml_content` in the own row (with `only_when_empty`, only when it holds none), marks
// it changed for hub replication and commits; true when the row took it.
bool write_invoice_xml(utils::sqlite::Connection& conn, int64_t invoice_id,
                       const std::string& xml_content, bool only_when_empty);

// The row's record XML; "" when it holds none or there is no such row.
std::string get_invoice_xml(const StorageService& store, int64_t invoice_id);

// Stores `xml_content` in the own row when it holds no record XML, and marks the row changed for
// hub replication; true when the row took it.
bool fill_invoice_xml(const StorageService& store, int64_t invoice_id,
                      const std::string& xml_content);

}  // namespace qv::services
