/*
 * Derives the two fingerprint amounts of stored invoices and writes them beside rows whose
 * record_cuota_total is still NULL. NULL means not filled yet, while empty text means the row
 * takes no amounts. fill_missing therefore marks the rows without amounts first, so that
 * fill_table, which selects on NULL, passes them by. fill_table then reads each remaining row
 * through of_stored and updates only those that read well and agree with their columns.
 */
#include "services/store/storage_record_amounts.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "models/invoice.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/money.h"

namespace qv::services::record_amounts {
namespace {

using utils::sqlite::Connection;

Amounts amounts_of(const models::Invoice& invoice) {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  return {figures.cuota_total.to_plain(), figures.importe_total.to_plain()};
}

// Compares as doubles, so an integer column 21 equals an invoice's 21.0; a NULL or text on either
// side counts as different.
bool same_amount(const json& column, const json& expected) {
  return column.is_number() && expected.is_number() &&
         column.get<double>() == expected.get<double>();
}

struct Filled {
  int64_t id;
  Amounts amounts;
};

// The rows of `table` that lack their amounts, `batch` at a time after the row `after`: id,
// invoice_data and the amount columns (NULL for superseded_records, which keeps none).
std::string missing_rows_sql(std::string_view table, bool one_invoice) {
  const bool invoices = table == "invoices";
  // Parameters bind in this order: the last id seen, then the invoice id when there is one. A
  // superseded record has an id of its own, so it is matched by invoice_id.
  return "SELECT id, invoice_data, " +
         std::string(invoices ? "subtotal, total_vat, total_amount" : "NULL, NULL, NULL") +
         " FROM " + std::string(table) + " WHERE record_cuota_total IS NULL AND id > ?" +
         (one_invoice ? (invoices ? " AND id = ?" : " AND invoice_id = ?") : "") +
         " ORDER BY id LIMIT 500";
}

// Fills the rows of `table` (invoices or superseded_records) that lack their amounts; answers
// how many could not be read.
int fill_table(Connection& conn, std::string_view table, std::optional<int64_t> invoice_id) {
  const bool invoices = table == "invoices";
  int unreadable = 0;
  int64_t after = 0;
  while (true) {
    utils::sqlite::Params params = {after};
    if (invoice_id) params.emplace_back(*invoice_id);
    const utils::sqlite::Rows rows =
        conn.execute(missing_rows_sql(table, invoice_id.has_value()), params);
    if (rows.empty()) return unreadable;
    std::vector<Filled> filled;
    for (const json& row : rows.rows) {
      // Advances even for a row that stays unfilled. Such a row still matches the NULL filter, so
      // without this the loop would fetch it again without end; after a batch ending at id 740 the
      // next query asks for id > 740.
      after = row[0].get<int64_t>();
      try {
        const Stored stored =
            of_stored({row[1].is_string() ? row[1].get<std::string>() : "", row[2], row[3], row[4]},
                      invoices);
        // Columns that are not the invoice's stay for verification to name.
        if (stored.differing_column.empty()) filled.push_back({after, stored.amounts});
      } catch (const std::exception&) {
        // The row keeps its NULL, so a later fill tries it again.
        ++unreadable;
      }
    }
    for (const Filled& row : filled) {
      // Sets only the two derived columns, which the triggers that clear them do not watch, so the
      // new values stay.
      conn.execute("UPDATE " + std::string(table) +
                       " SET record_cuota_total = ?, record_importe_total = ? WHERE id = ?",
                   {row.amounts.cuota_total, row.amounts.importe_total, row.id});
    }
  }
}

}  // namespace

Amounts of(const models::Invoice& invoice) {
  if (invoice.invoice_type == models::ANNULMENT_TYPE) return {};
  return amounts_of(invoice);
}

Stored of_stored(const StoredRecordData& data, bool compare_columns) {
  const models::Invoice invoice =
      models::Invoice::from_dict(utils::parse_trusted_json(data.invoice_data));
  // The amounts come from the invoice itself; the columns are only compared with it, never used as
  // a source.
  Stored stored{amounts_of(invoice), ""};
  if (!compare_columns) return stored;
  const json dict = invoice.to_dict();
  const std::pair<const char*, const json*> columns[] = {{"subtotal", &data.subtotal},
                                                         {"total_vat", &data.total_vat},
                                                         {"total_amount", &data.total_amount}};
  for (const auto& [column, value] : columns) {
    if (!same_amount(*value, dict.at(column))) {
      stored.differing_column = column;
      break;
    }
  }
  return stored;
}

void fill_missing(Connection& conn, std::optional<int64_t> invoice_id) {
  // Annulments take no amounts and anchors imported from the agency are never recomputed.
  conn.execute(
      "UPDATE invoices SET record_cuota_total = '', record_importe_total = '' WHERE "
      "record_cuota_total IS NULL AND (invoice_type = 'ANUL' OR invoice_type LIKE 'SEED%')" +
          std::string(invoice_id ? " AND id = ?" : ""),
      invoice_id ? utils::sqlite::Params{*invoice_id} : utils::sqlite::Params{});
  int unreadable = 0;
  for (const std::string_view table : {"invoices", "superseded_records"}) {
    unreadable += fill_table(conn, table, invoice_id);
  }
  // One warning carries the total of both tables instead of one line per row.
  if (unreadable > 0) {
    utils::get_logger("services.storage_service")
        ->warn(
            "{} stored records could not be read for their fingerprint amounts; chain "
            "verification reads them each time",
            unreadable);
  }
}

}  // namespace qv::services::record_amounts
