/*
 * Answers where a lot came from and where it went with two queries over one connection, one on
 * purchase note lines and one on sales note lines. The searched text is trimmed, cut and turned
 * into a LIKE pattern once, and both queries bind it. The row builders turn positional results
 * into named objects, so the column order of a SELECT and the indexes in its builder must change
 * together.
 */
#include "services/catalogue/lot_trace_service.h"

#include <nlohmann/json.hpp>

#include "services/catalogue/purchases_storage.h"
#include "services/sheets/csv_service.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::lot_trace_service {
namespace {

// A stored value as text: null and empty give "".
json text_or_empty(const json& value) { return value.is_null() ? json("") : value; }

// Quantity and the ids pass through as stored: a null quantity stays null, while null texts become
// empty.
json incoming_row(const json& row) {
  return {{"line_id", row[0]},
          {"product_code", text_or_empty(row[1])},
          {"description", text_or_empty(row[2])},
          {"quantity", row[3]},
          {"lot", text_or_empty(row[4])},
          {"expiry", text_or_empty(row[5])},
          {"note_id", row[6]},
          {"note_number", text_or_empty(row[7])},
          {"date", text_or_empty(row[8])},
          {"supplier_name", text_or_empty(row[9])},
          {"product_name", text_or_empty(row[10])}};
}

// The shown number is built from two columns, series (7) and number (8), so the date and what
// follows sit one index further on than in incoming_row.
json outgoing_row(const json& row) {
  const std::string label = sales_notes_storage::note_label(safe_str(row[7]), safe_str(row[8]));
  return {{"line_id", row[0]},
          {"product_code", text_or_empty(row[1])},
          {"description", text_or_empty(row[2])},
          {"quantity", row[3]},
          {"lot", text_or_empty(row[4])},
          {"best_before", text_or_empty(row[5])},
          {"note_id", row[6]},
          {"note_number", label},
          {"date", text_or_empty(row[9])},
          {"customer_name", text_or_empty(row[10])},
          {"customer_nif", text_or_empty(row[11])},
          {"status", row[12]},
          {"invoice_ref", text_or_empty(row[13])},
          {"product_name", text_or_empty(row[14])}};
}

}  // namespace

// Works byte by byte, which leaves UTF-8 text intact because the bytes of its multibyte characters
// never equal these ASCII signs. For A_5% the result is %A\_5\%%, where only the outer signs are
// wildcards.
std::string like_pattern(const std::string& lot) {
  std::string out = "%";
  for (const char c : lot) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

json trace_lot(const StorageService& storage, const json& lot) {
  const std::string text = utils::first_chars(utils::strip(safe_str(lot)), LOT_MAX);
  // Without this stop a blank text would give the pattern %%, which matches every lot that is not
  // null.
  if (text.empty()) return json{{"ok", false}, {"reason", "lot_required"}};
  const std::string pattern = like_pattern(text);
  return storage.with_connection([&](utils::sqlite::Connection& conn) {
    json incoming = json::array();
    // The left join keeps a line whose code is blank or not in the catalogue, with an empty
    // product_name. Line id breaks ties between notes of one date, and since the order is oldest
    // first, the limit leaves out the latest matches.
    for (const json& row :
         conn.execute(
                 "SELECT l.id, l.product_code, l.description, l.quantity, l.lot, l.expiry, d.id, "
                 "d.number, d.date, s.name, p.name FROM delivery_note_lines l JOIN "
                 "delivery_notes d ON d.id = l.note_id JOIN suppliers s ON s.id = d.supplier_id "
                 "LEFT JOIN products p ON p.code = l.product_code AND l.product_code != '' "
                 "WHERE d.status = ? AND l.lot LIKE ? ESCAPE '\\' ORDER BY d.date, l.id LIMIT ?",
                 {std::string(purchases_storage::NOTE_POSTED), pattern, ROW_LIMIT})
             .rows) {
      incoming.push_back(incoming_row(row));
    }
    json outgoing = json::array();
    for (const json& row :
         conn.execute(
                 "SELECT l.id, l.product_code, l.description, l.quantity, l.lot, l.best_before, "
                 "n.id, n.series, n.note_number, n.issue_date, n.customer_name, n.customer_nif, "
                 "n.status, n.invoice_ref, p.name FROM sales_note_lines l JOIN sales_notes n ON "
                 "n.id = l.note_id LEFT JOIN products p ON p.code = l.product_code AND "
                 "l.product_code != '' WHERE n.status IN (?, ?) AND l.lot LIKE ? ESCAPE '\\' "
                 "ORDER BY n.issue_date, l.id LIMIT ?",
                 {std::string(sales_notes_storage::NOTE_DELIVERED),
                  std::string(sales_notes_storage::NOTE_INVOICED), pattern, ROW_LIMIT})
             .rows) {
      outgoing.push_back(outgoing_row(row));
    }
    return json{{"ok", true}, {"lot", text}, {"incoming", incoming}, {"outgoing", outgoing}};
  });
}

}  // namespace qv::services::lot_trace_service
