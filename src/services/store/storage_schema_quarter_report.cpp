// The quarter report's kept sums: each invoice's figures as the report computes them, and their
// sums per issuer, store and quarter, moved by triggers on every write of an invoice.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_schema {

using utils::sqlite::Connection;

namespace {

// The columns of an invoice the key of its quarter is read from.
constexpr std::array<std::string_view, 5> KEY_SOURCE_COLUMNS = {
    "issuer_nif", "store_id", "issue_date", "invoice_type", "annulled"};

// The key in the quarter sums of the one invoice row `source` selects with KEY_SOURCE_COLUMNS:
// one row or none. None unless the invoice is reportable and dated on a calendar day, whose
// quarter strftime and its first characters agree on. An issuer or store that is no text only
// counts where every one is asked for.
std::string key_of(const std::string& source) {
  return "SELECT CASE WHEN typeof(issuer_nif) = 'text' THEN issuer_nif ELSE '' END AS issuer_key, "
         "CASE WHEN typeof(store_id) = 'text' THEN store_id ELSE '' END AS store_key, "
         "substr(issue_date, 1, 4) AS year, (CAST(substr(issue_date, 6, 2) AS INTEGER) + 2) / 3 "
         "AS quarter FROM (" +
         source + ") WHERE " + std::string(REPORTABLE_SQL) + " AND " + REGULAR_ISSUE_DAY;
}

// The key of a trigger's row `p` (OLD or NEW), or of the stored invoice `id` (p empty).
std::string key_of_row(const std::string& p, const std::string& id = "") {
  std::string source;
  for (const std::string_view column : KEY_SOURCE_COLUMNS) {
    const std::string c(column);
    source += (source.empty() ? "SELECT " : ", ") + (p.empty() ? c : p + "." + c + " AS " + c);
  }
  return key_of(p.empty() ? source + " FROM invoices WHERE id = " + id : source);
}

constexpr std::string_view KEY_COLUMNS = "issuer_key, store_key, year, quarter";

// Adds (`sign` "1") or takes away ("-1") the kept figures of the invoice `id` in the quarter of
// the key row `key`; a sum left without invoices is removed.
std::string move_sql(const std::string& key, const std::string& id, const std::string& sign) {
  const std::string keys(KEY_COLUMNS);
  const std::string s = sign + " * ";
  std::string sql =
      "INSERT INTO quarter_report_figures (" + keys +
      ", invoice_count, odd_count, subtotal, vat, recargo, irpf, with_irpf, irpf_base, withheld) "
      "SELECT k.issuer_key, k.store_key, k.year, k.quarter, " +
      sign + ", " + s + "f.odd, " + s + "f.subtotal, " + s + "f.vat, " + s + "f.recargo, " + s +
      "f.irpf, " + s + "f.with_irpf, " + s + "f.irpf_base, " + s + "f.withheld FROM (" + key +
      ") AS k, invoice_report_figures AS f WHERE f.invoice_id = " + id + " ON CONFLICT (" + keys +
      ") DO UPDATE SET invoice_count = invoice_count + excluded.invoice_count, odd_count = "
      "odd_count + excluded.odd_count, subtotal = subtotal + excluded.subtotal, vat = vat + "
      "excluded.vat, recargo = recargo + excluded.recargo, irpf = irpf + excluded.irpf, "
      "with_irpf = with_irpf + excluded.with_irpf, irpf_base = irpf_base + excluded.irpf_base, "
      "withheld = withheld + excluded.withheld;\n";
  sql += "INSERT INTO quarter_report_rates (" + keys +
         ", vat_rate, operation, recargo_rate, row_count, tax_base, vat_amount, recargo_amount) "
         "SELECT k.issuer_key, k.store_key, k.year, k.quarter, r.vat_rate, r.operation, "
         "r.recargo_rate, " +
         sign + ", " + s + "r.tax_base, " + s + "r.vat_amount, " + s + "r.recargo_amount FROM (" +
         key + ") AS k, invoice_report_rates AS r WHERE r.invoice_id = " + id + " ON CONFLICT (" +
         keys +
         ", vat_rate, operation, recargo_rate) DO UPDATE SET row_count = row_count + "
         "excluded.row_count, tax_base = tax_base + excluded.tax_base, vat_amount = vat_amount + "
         "excluded.vat_amount, recargo_amount = recargo_amount + excluded.recargo_amount;\n";
  sql += "INSERT INTO quarter_report_clients (" + keys +
         ", client_key, invoice_count) SELECT k.issuer_key, k.store_key, k.year, k.quarter, "
         "f.client_key, " +
         sign + " FROM (" + key + ") AS k, invoice_report_figures AS f WHERE f.invoice_id = " + id +
         " ON CONFLICT (" + keys +
         ", client_key) DO UPDATE SET invoice_count = invoice_count + excluded.invoice_count;\n";
  if (sign == "-1") {
    const std::string in_key = "(" + keys + ") IN (SELECT " + keys + " FROM (" + key + "))";
    sql += "DELETE FROM quarter_report_figures WHERE invoice_count = 0 AND " + in_key + ";\n";
    sql += "DELETE FROM quarter_report_rates WHERE row_count = 0 AND " + in_key + ";\n";
    sql += "DELETE FROM quarter_report_clients WHERE invoice_count = 0 AND " + in_key + ";\n";
  }
  return sql;
}

// Lists the invoice of the row `p` as one whose figures are to be computed, under the quarter
// its first characters name, when `condition` holds.
std::string list_sql(const std::string& p, const std::string& condition) {
  return "INSERT INTO invoice_report_changes (invoice_id, year, quarter) SELECT " + p +
         ".id, substr(" + p + ".issue_date, 1, 4), (CAST(substr(" + p +
         ".issue_date, 6, 2) AS INTEGER) + 2) / 3 WHERE " + condition +
         " ON CONFLICT (invoice_id) DO UPDATE SET year = excluded.year, quarter = "
         "excluded.quarter;\n";
}

// The columns the figures and their key are read from.
constexpr std::string_view READ_COLUMNS =
    "id, issuer_nif, store_id, issue_date, invoice_type, annulled, invoice_data, xml_content";
constexpr std::string_view CONTENT_CHANGED =
    "(OLD.id IS NOT NEW.id OR OLD.invoice_data IS NOT NEW.invoice_data OR OLD.xml_content IS "
    "NOT NEW.xml_content)";

}  // namespace

void init_quarter_report_figures(Connection& conn) {
  const bool kept = conn.has_table("invoice_report_figures");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_report_changes (invoice_id INTEGER NOT NULL PRIMARY "
      "KEY, year TEXT, quarter INTEGER)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoice_report_changes ON invoice_report_changes(year, "
      "quarter)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_report_rates (invoice_id INTEGER NOT NULL, vat_rate "
      "REAL NOT NULL, operation TEXT NOT NULL, recargo_rate REAL NOT NULL, tax_base INTEGER NOT "
      "NULL, vat_amount INTEGER NOT NULL, recargo_amount INTEGER NOT NULL, PRIMARY KEY "
      "(invoice_id, vat_rate, operation, recargo_rate)) WITHOUT ROWID");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_report_figures (invoice_id INTEGER NOT NULL PRIMARY "
      "KEY, odd INTEGER NOT NULL, subtotal INTEGER NOT NULL, vat INTEGER NOT NULL, recargo "
      "INTEGER NOT NULL, irpf INTEGER NOT NULL, with_irpf INTEGER NOT NULL, irpf_base INTEGER NOT "
      "NULL, withheld INTEGER NOT NULL, client_key TEXT NOT NULL)");
  const std::string keys(KEY_COLUMNS);
  const std::string key_columns =
      "issuer_key TEXT NOT NULL, store_key TEXT NOT NULL, year TEXT NOT NULL, quarter INTEGER "
      "NOT NULL, ";
  conn.execute("CREATE TABLE IF NOT EXISTS quarter_report_figures (" + key_columns +
               "invoice_count INTEGER NOT NULL, odd_count INTEGER NOT NULL, subtotal INTEGER NOT "
               "NULL, vat INTEGER NOT NULL, recargo INTEGER NOT NULL, irpf INTEGER NOT NULL, "
               "with_irpf INTEGER NOT NULL, irpf_base INTEGER NOT NULL, withheld INTEGER NOT "
               "NULL, PRIMARY KEY (" +
               keys + ")) WITHOUT ROWID");
  conn.execute("CREATE TABLE IF NOT EXISTS quarter_report_rates (" + key_columns +
               "vat_rate REAL NOT NULL, operation TEXT NOT NULL, recargo_rate REAL NOT NULL, "
               "row_count INTEGER NOT NULL, tax_base INTEGER NOT NULL, vat_amount INTEGER NOT "
               "NULL, recargo_amount INTEGER NOT NULL, PRIMARY KEY (" +
               keys + ", vat_rate, operation, recargo_rate)) WITHOUT ROWID");
  conn.execute("CREATE TABLE IF NOT EXISTS quarter_report_clients (" + key_columns +
               "client_key TEXT NOT NULL, invoice_count INTEGER NOT NULL, PRIMARY KEY (" + keys +
               ", client_key)) WITHOUT ROWID");

  // The figures an invoice's reader keeps are put in its quarter at once.
  replace_trigger(conn, "invoice_report_figures_add",
                  "AFTER INSERT ON invoice_report_figures BEGIN\n" +
                      move_sql(key_of_row("", "NEW.invoice_id"), "NEW.invoice_id", "1") + "END");
  const std::string forget =
      "DELETE FROM invoice_report_rates WHERE invoice_id = OLD.id;\nDELETE FROM "
      "invoice_report_figures WHERE invoice_id = OLD.id;\n";
  replace_trigger(conn, "invoices_report_add",
                  "AFTER INSERT ON invoices BEGIN\n" + list_sql("NEW", "1") + "END");
  replace_trigger(conn, "invoices_report_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + move_sql(key_of_row("OLD"), "OLD.id", "-1") +
                      forget +
                      "DELETE FROM invoice_report_changes WHERE invoice_id = OLD.id;\nEND");
  // A change takes the invoice out of its quarter as it was and puts it in as it is; a change of
  // what its figures are read from forgets them and lists it to be computed again, and a listed
  // invoice follows its date.
  const std::string content(CONTENT_CHANGED);
  std::string changed;
  for (const char* column : {"id", "issuer_nif", "store_id", "issue_date", "invoice_type",
                             "annulled", "invoice_data", "xml_content"}) {
    changed +=
        std::string(changed.empty() ? "" : " OR ") + "OLD." + column + " IS NOT NEW." + column;
  }
  replace_trigger(
      conn, "invoices_report_update",
      "AFTER UPDATE OF " + std::string(READ_COLUMNS) + " ON invoices WHEN " + changed + " BEGIN\n" +
          move_sql(key_of_row("OLD"), "OLD.id", "-1") +
          "DELETE FROM invoice_report_rates WHERE invoice_id = OLD.id AND " + content +
          ";\nDELETE FROM invoice_report_figures WHERE invoice_id = OLD.id AND " + content +
          ";\nDELETE FROM invoice_report_changes WHERE invoice_id = OLD.id AND OLD.id IS NOT "
          "NEW.id;\n" +
          list_sql("NEW", content + " OR EXISTS (SELECT 1 FROM invoice_report_changes WHERE "
                                    "invoice_id = NEW.id)") +
          move_sql(key_of_row("NEW"), "NEW.id", "1") + "END");
  // A database of before the kept figures: every invoice is computed when its quarter is read.
  if (!kept) {
    conn.execute(
        "INSERT OR IGNORE INTO invoice_report_changes (invoice_id, year, quarter) SELECT id, "
        "substr(issue_date, 1, 4), (CAST(substr(issue_date, 6, 2) AS INTEGER) + 2) / 3 FROM "
        "invoices");
  }
}

}  // namespace qv::services::storage_schema
