/*
 * Works out the reference keys of invoices and stores them in number_key and corrects_key. fill
 * selects rows and passes their columns to of_row, which rebuilds an invoice from the stored JSON,
 * lets the columns overrule it and leaves the key rules to of.
 */
#include "services/store/invoice_reference_keys.h"

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "services/store/storage_row_values.h"
#include "utils/document_reference.h"
#include "utils/json_text.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::reference_keys {

using utils::sqlite::Connection;

namespace {

// Rows keyed per statement at start, so a store of any size is keyed in bounded memory.
constexpr int64_t FILL_BATCH = 2000;

}  // namespace

Keys of_row(const std::string& column_number, const std::string& column_type,
            const std::string& invoice_data) {
  // Empty data is read as an empty object, so the type and number columns still apply; text that
  // is not a JSON object gives the number column's key alone.
  const json data =
      utils::parse_trusted_json_or_discarded(invoice_data.empty() ? "{}" : invoice_data);
  if (!data.is_object()) return {utils::reference_key(column_number), ""};
  models::Invoice invoice;
  try {
    invoice = models::Invoice::from_dict(data);
  } catch (const std::exception&) {
    // Lines or parties the model cannot read: the references it holds are read as written.
    const auto text = [&](const char* key) {
      const json value = data.value(key, json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    invoice.invoice_series = text("invoice_series");
    invoice.invoice_number = text("invoice_number");
    invoice.invoice_type = text("invoice_type");
    invoice.original_invoice_series = text("original_invoice_series");
    invoice.original_invoice_number = text("original_invoice_number");
  }
  // The column wins over the stored type and is upper-cased, because of tests for a capital R:
  // "r1" still counts as a rectificative.
  if (!column_type.empty()) invoice.invoice_type = utils::upper(column_type);
  Keys keys = of(invoice);
  if (!column_number.empty()) keys.number_key = utils::reference_key(column_number);
  return keys;
}

Keys of(const models::Invoice& invoice) {
  Keys keys{utils::reference_key(invoice.full_invoice_number()), ""};
  // Types such as "R1" get a corrects_key; an "F1" keeps it empty even if it holds an original
  // number.
  if (invoice.invoice_type.starts_with('R')) {
    keys.corrects_key = utils::reference_key(invoice.original_full_number());
  }
  return keys;
}

// With an id, one pass rewrites that row's keys even if it has some. Without one, batches run
// until one comes back short: 4500 rows are read as 2000, 2000 and 500.
void fill(Connection& conn, std::optional<int64_t> invoice_id) {
  while (true) {
    const utils::sqlite::Rows rows =
        invoice_id ? conn.execute(
                         "SELECT id, full_invoice_number, invoice_type, invoice_data FROM invoices "
                         "WHERE id = ?",
                         {*invoice_id})
                   : conn.execute(
                         "SELECT id, full_invoice_number, invoice_type, invoice_data FROM invoices "
                         "WHERE number_key IS NULL ORDER BY id LIMIT ?",
                         {FILL_BATCH});
    for (const json& row : rows.rows) {
      const Keys keys =
          of_row(storage_rows::text_or_empty(row[1]), storage_rows::text_or_empty(row[2]),
                 storage_rows::text_or_empty(row[3]));
      // Without an id this update also moves the loop on: number_key is no longer NULL, even when
      // the key is empty text, so the next SELECT does not return the row again.
      conn.execute("UPDATE invoices SET number_key = ?, corrects_key = ? WHERE id = ?",
                   {keys.number_key, keys.corrects_key, row[0]});
    }
    if (invoice_id || static_cast<int64_t>(rows.rows.size()) < FILL_BATCH) return;
  }
}

}  // namespace qv::services::reference_keys
