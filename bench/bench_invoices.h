// Fills a store with copies of one stored invoice, each with its own number ("A-<n>", in the
// row and in its stored record), fingerprint, issue and due date: the rows the benchmarks read.
#pragma once

#include <cstdint>
#include <string>

#include "models/invoice.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::bench {

struct InvoiceCopies {
  long rows = 0;
  std::string issuer_nif = "B12345674";
  std::string customer_nif;
  std::string customer_name = "Cliente";
  std::string payment_type;
  double unit_price = 100.0;  // plus 21 % VAT
};

inline void fill_invoices(const qv::services::StorageService& store, const InvoiceCopies& copies) {
  qv::models::InvoiceFields fields;
  fields.issuer.nif = copies.issuer_nif;
  fields.issuer.name = "Bench";
  fields.recipient.name = copies.customer_name;
  if (!copies.customer_nif.empty()) fields.recipient.nif = copies.customer_nif;
  if (!copies.payment_type.empty()) fields.payment_type = copies.payment_type;
  fields.invoice_series = "A";
  fields.invoice_number = "0";
  fields.items.push_back(qv::models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = copies.unit_price, .vat_rate = 21.0}));
  const int64_t model = store.save_invoice(qv::models::Invoice(fields), "H0");
  qv::utils::sqlite::Connection conn = store.get_connection();
  std::string columns, values;
  for (const auto& row : conn.execute("PRAGMA table_info(invoices)").rows) {
    const std::string name = row[1].get<std::string>();
    if (name == "id") continue;
    std::string value = name;
    if (name == "hash_value") value = "'H' || n.i";
    if (name == "invoice_number") value = "CAST(n.i AS TEXT)";
    if (name == "full_invoice_number" || name == "number_key") value = "'A-' || n.i";
    // The stored record carries its number too: readers of the record see each copy's own.
    if (name == "invoice_data") {
      value =
          "json_replace(invoice_data, '$.invoice_number', CAST(n.i AS TEXT), "
          "'$.full_invoice_number', 'A-' || n.i)";
    }
    if (name == "sync_uid") value = "lower(hex(randomblob(16)))";
    if (name == "due_date") value = "date('2026-01-01', '+' || (n.i % 120) || ' days')";
    if (name == "issue_date") value = "date('2025-09-01', '+' || (n.i % 120) || ' days')";
    columns += (columns.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  conn.begin();
  conn.execute("INSERT INTO invoices (" + columns +
                   ") WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "SELECT " +
                   values + " FROM n, (SELECT * FROM invoices WHERE id = ?)",
               {copies.rows - 1, model});
  conn.commit();
}

}  // namespace qv::bench
