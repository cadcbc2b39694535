/*
 * Creates and upgrades the tables of sales notes and their lines, and turns stored lines into
 * invoice items to compute a note's totals. The schema step can be repeated on an existing store:
 * it creates what is absent, adds later columns, then builds the indexes. For totals, each JSON
 * line becomes an InvoiceItem with defaults filled in, and the shared invoice arithmetic does the
 * sums, so a note and an invoice of the same items are calculated by the same code.
 */
#include "services/store/sales_notes_schema.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::sales_notes_storage {
namespace {

// `name` serves only to test whether the column exists; `definition` is pasted after ADD COLUMN
// and so has to repeat the name.
struct LaterColumn {
  std::string_view table;
  std::string_view name;
  std::string_view definition;
};

// The links a note's source and invoice are read by, which the billing rule reads on every issue;
// the document hashes bind a note's PDF to its row: the PDF placed and the page it was rendered
// from.
constexpr std::array<LaterColumn, 8> LATER_COLUMNS = {{
    {"sales_notes", "source_type", "source_type TEXT DEFAULT ''"},
    {"sales_notes", "source_id", "source_id INTEGER"},
    {"sales_notes", "invoice_id", "invoice_id INTEGER"},
    {"sales_notes", "show_allergens", "show_allergens INTEGER DEFAULT 0"},
    {"sales_notes", "pdf_sha256", "pdf_sha256 TEXT"},
    {"sales_notes", "html_sha256", "html_sha256 TEXT"},
    {"sales_note_lines", "lot", "lot TEXT DEFAULT ''"},
    {"sales_note_lines", "best_before", "best_before DATE"},
}};

// Absent, null, empty text, zero or false.
bool empty_value(const json& line, const char* key) {
  return !line.contains(key) || !utils::truthy(line.at(key));
}

// An empty value takes the fallback as well as a missing one, so a blank regime code becomes "01"
// rather than staying blank.
std::string text_or(const json& line, const char* key, std::string fallback) {
  if (empty_value(line, key)) return fallback;
  return utils::to_str(line.at(key));
}

// Text that cannot be read as a number raises instead of counting as zero; `what` names the field
// in the message.
double number_of(const json& value, const char* what) {
  const std::optional<double> read = utils::to_float(value);
  if (!read) throw std::invalid_argument(std::string(what) + " is not a number");
  return *read;
}

}  // namespace

void init_sales_notes_schema(utils::sqlite::Connection& conn) {
  // `series` is NOT NULL with an empty default because SQLite treats NULLs as distinct in a UNIQUE
  // constraint: notes without a series could otherwise share a number.
  conn.execute(R"(CREATE TABLE IF NOT EXISTS sales_notes (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                series TEXT NOT NULL DEFAULT '',
                note_number TEXT NOT NULL,
                issue_date DATE NOT NULL,
                customer_id INTEGER,
                customer_nif TEXT DEFAULT '',
                customer_name TEXT NOT NULL,
                customer_address TEXT DEFAULT '',
                customer_email TEXT DEFAULT '',
                delivery_address TEXT DEFAULT '',
                show_prices INTEGER DEFAULT 1,
                notes TEXT DEFAULT '',
                status TEXT NOT NULL DEFAULT 'draft',
                subtotal REAL DEFAULT 0,
                iva_total REAL DEFAULT 0,
                total_amount REAL DEFAULT 0,
                source_type TEXT DEFAULT '',
                source_id INTEGER,
                source_ref TEXT DEFAULT '',
                invoice_id INTEGER,
                invoice_ref TEXT DEFAULT '',
                pdf_path TEXT DEFAULT '',
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                delivered_at DATETIME,
                invoiced_at DATETIME,
                voided_at DATETIME,
                show_allergens INTEGER DEFAULT 0,
                UNIQUE (series, note_number)
            ))");
  conn.execute(R"(CREATE TABLE IF NOT EXISTS sales_note_lines (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                note_id INTEGER NOT NULL REFERENCES sales_notes(id),
                product_code TEXT DEFAULT '',
                description TEXT DEFAULT '',
                quantity INTEGER NOT NULL DEFAULT 0,
                unit_price REAL DEFAULT 0,
                vat_rate REAL DEFAULT 21,
                regime_code TEXT DEFAULT '01',
                operation_type TEXT DEFAULT 'S1',
                sort_order INTEGER DEFAULT 0,
                lot TEXT DEFAULT '',
                best_before DATE
            ))");
  // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so its missing columns are added
  // here. This has to precede the indexes, which refer to invoice_id and source_id.
  for (const LaterColumn& column : LATER_COLUMNS) {
    const auto present = utils::sqlite::table_columns(conn, column.table);
    // SQLite rejects adding a column that already exists, so a column found in the table is
    // skipped; on a new database that is all of them.
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    conn.execute("ALTER TABLE " + std::string(column.table) + " ADD COLUMN " +
                 std::string(column.definition));
  }
  conn.execute("CREATE INDEX IF NOT EXISTS idx_snotes_status ON sales_notes(status, issue_date)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_snotes_customer ON sales_notes(customer_nif, status)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_snote_lines_note ON sales_note_lines(note_id, sort_order)");
  // What a quote's invoices bill is read through the notes made from it and their invoices.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_snotes_invoice ON sales_notes(invoice_id) WHERE invoice_id "
      "IS NOT NULL");
  // A partial index: notes without a source take no space in it, and a search by a given source_id
  // can still use it.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_snotes_source ON sales_notes(source_id) WHERE source_id IS "
      "NOT NULL");
}

// Series "A" and number "7" give "A-7"; without a series the label is "7", with no leading dash.
std::string note_label(std::string_view series, std::string_view number) {
  if (series.empty()) return std::string(number);
  return std::string(series) + "-" + std::string(number);
}

json row(std::span<const std::string_view> cols, const json& row) {
  json record = json::object();
  // The shorter side sets the length: surplus columns are left out of the record rather than set
  // to null, and surplus values are dropped.
  const size_t count = std::min(cols.size(), row.size());
  for (size_t i = 0; i < count; ++i) record[std::string(cols[i])] = row[i];
  return record;
}

// The defaults for rate, regime and operation repeat those of the sales_note_lines columns, so a
// line computed before it is stored agrees with one read back. Keep the two in step.
models::InvoiceItem line_to_item(const json& line) {
  models::InvoiceItemFields fields;
  fields.description = text_or(line, "description", "");
  fields.quantity = empty_value(line, "quantity") ? models::Number(0)
                                                  : models::parse_quantity(line.at("quantity"), 0);
  fields.unit_price =
      empty_value(line, "unit_price") ? 0.0 : number_of(line.at("unit_price"), "unit_price");
  // Tests for null rather than with empty_value, because zero is a real rate: a line at 0 stays at
  // 0, and only a missing or null rate becomes 21.
  const bool no_rate = !line.contains("vat_rate") || line.at("vat_rate").is_null();
  fields.vat_rate = no_rate ? 21.0 : number_of(line.at("vat_rate"), "vat_rate");
  fields.regime_code = text_or(line, "regime_code", "01");
  fields.operation_type = text_or(line, "operation_type", "S1");
  fields.product_code = text_or(line, "product_code", "");
  return models::InvoiceItem(std::move(fields));
}

models::InvoiceFigures note_figures(const json& lines) {
  std::vector<models::InvoiceItem> items;
  // Anything but an array counts as a note without lines.
  if (lines.is_array()) {
    for (const json& line : lines) items.push_back(line_to_item(line));
  }
  return models::compute_figures(items, {});
}

// The keys match the total columns of sales_notes. Amounts become doubles only here, after the
// sums are done, to suit those REAL columns.
json compute_totals(const json& lines) {
  const models::InvoiceFigures figures = note_figures(lines);
  return json{{"subtotal", figures.subtotal.to_double()},
              {"iva_total", figures.total_vat.to_double()},
              {"total_amount", figures.total.to_double()}};
}

}  // namespace qv::services::sales_notes_storage
