/*
 * Reads and writes the xml_content column of invoices. fill_invoice_xml is write_invoice_xml with
 * the only-when-empty condition, run on the store's own connection.
 */
#include "services/store/invoice_record_xml.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"

namespace qv::services {

std::string get_invoice_xml(const StorageService& store, int64_t invoice_id) {
  return store.with_connection([&](utils::sqlite::Connection& conn) {
    const json xml =
        conn.query_value("SELECT xml_content FROM invoices WHERE id = ?", {invoice_id});
    return xml.is_string() ? xml.get<std::string>() : std::string();
  });
}

bool write_invoice_xml(utils::sqlite::Connection& conn, int64_t invoice_id,
                       const std::string& xml_content, bool only_when_empty) {
  // The conditions sit in the UPDATE itself, so checking and writing are one step. NULL and empty
  // text both count as holding no XML.
  conn.execute(std::string("UPDATE invoices SET xml_content = ? WHERE id = ? AND "
                           "origin_device_id = ''") +
                   (only_when_empty ? " AND COALESCE(xml_content, '') = ''" : ""),
               {xml_content, invoice_id});
  const bool matched = conn.rowcount() > 0;
  // Commits whatever else is pending on this connection too, so a caller must not count on rolling
  // back earlier work.
  conn.commit();
  return matched;
}

bool fill_invoice_xml(const StorageService& store, int64_t invoice_id,
                      const std::string& xml_content) {
  return store.with_connection([&](utils::sqlite::Connection& conn) {
    return write_invoice_xml(conn, invoice_id, xml_content, /*only_when_empty=*/true);
  });
}

}  // namespace qv::services
