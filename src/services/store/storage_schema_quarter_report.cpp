// The quarter report's kept sums: each invoice's figures as the report computes them, with the
// quarter they count in, and their sums per issuer, store and quarter, moved by triggers on
// every write of an invoice.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "services/store/start_schema.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_schema {

using utils::sqlite::Connection;

namespace {

// The columns of an invoice the quarter it counts in is read from.
constexpr std::array<std::string_view, 6> KEY_SOURCE_COLUMNS = {
    "issuer_nif", "store_id", "issue_date", "invoice_type", "annulled", "aeat_status"};

// The columns that name the quarter and who it is of.
constexpr std::string_view KEY_COLUMNS = "issuer_key, store_key, year, quarter";

// The year and the quarter that the first characters of the date `date` (SQL) name.
struct NamedQuarter {
  std::string year;
  std::string quarter;
};
NamedQuarter named_quarter(const std::string& date) {
  return {"substr(" + date + ", 1, 4)", "(CAST(substr(" + date + ", 6, 2) AS INTEGER) + 2) / 3"};
}

// Those of the invoice row `p` (OLD, NEW or the table), which a listed invoice is found under.
std::string listed_quarter(const std::string& p) {
  const NamedQuarter named = named_quarter(p + ".issue_date");
  return named.year + ", " + named.quarter;
}

// The quarter the one invoice row `source` selects (with KEY_SOURCE_COLUMNS) counts in, as one
// row of KEY_COLUMNS or none: none unless it is reportable and dated on a calendar day, whose
// quarter strftime and its first characters agree on. An issuer or store that is no text only
// counts where every one is asked for.
std::string key_of(const std::string& source) {
  const NamedQuarter named = named_quarter("issue_date");
  return "SELECT CASE WHEN typeof(issuer_nif) = 'text' THEN issuer_nif ELSE '' END AS "
         "issuer_key, CASE WHEN typeof(store_id) = 'text' THEN store_id ELSE '' END AS "
         "store_key, " +
         named.year + " AS year, " + named.quarter + " AS quarter FROM (" + source + ") WHERE " +
         std::string(REPORTABLE_SQL) + " AND " + REGULAR_ISSUE_DAY;
}

// The key source columns, listed, of a trigger's row `p` (OLD or NEW) or, with no `p`, of the
// table.
std::string source_columns(const std::string& p = "") {
  std::string row;
  for (const std::string_view column : KEY_SOURCE_COLUMNS) {
    const std::string c(column);
    row += (row.empty() ? "" : ", ") + (p.empty() ? c : p + "." + c + " AS " + c);
  }
  return row;
}

// The figures rows a quarter's sums read: a trigger's row `p` (OLD or NEW) alone, or the rows
// of a FROM term over invoice_report_figures `rows` (each named f) summed by quarter.
struct FigureRows {
  std::string p;     // the trigger's row, empty for `rows`
  std::string rows;  // the FROM term
};

// Adds (`sign` "1") or takes away ("-1") the figures of `of` in the quarter each names, if it
// names one; a sum left without invoices is removed. One statement each.
std::vector<std::string> move_statements(const FigureRows& of, const std::string& sign) {
  const bool summed = of.p.empty();
  const std::string p = summed ? "f" : of.p;
  const std::string keys(KEY_COLUMNS);
  const std::string key = p + ".issuer_key, " + p + ".store_key, " + p + ".year, " + p + ".quarter";
  const std::string counted = p + ".year IS NOT NULL";
  const auto signed_ = [&](const std::string& column) {
    return ", " + sign + " * " + (summed ? "SUM(" + column + ")" : column);
  };
  const std::string one = summed ? sign + " * COUNT(*)" : sign;
  // A trigger's one row reads its values as they are; the rows are summed by their quarter.
  const std::string from = summed ? " FROM " + of.rows : "";
  const std::string by_key = summed ? " GROUP BY " + key : "";
  std::vector<std::string> statements;
  std::string sql = "INSERT INTO quarter_report_figures (" + keys +
                    ", invoice_count, odd_count, subtotal, vat, recargo, irpf, with_irpf, "
                    "irpf_base, withheld) SELECT " +
                    key + ", " + one;
  for (const char* column :
       {"odd", "subtotal", "vat", "recargo", "irpf", "with_irpf", "irpf_base", "withheld"}) {
    sql += signed_(p + "." + column);
  }
  sql += from + " WHERE " + counted + by_key + " ON CONFLICT (" + keys +
         ") DO UPDATE SET invoice_count = invoice_count + excluded.invoice_count, odd_count = "
         "odd_count + excluded.odd_count, subtotal = subtotal + excluded.subtotal, vat = vat + "
         "excluded.vat, recargo = recargo + excluded.recargo, irpf = irpf + excluded.irpf, "
         "with_irpf = with_irpf + excluded.with_irpf, irpf_base = irpf_base + excluded.irpf_base, "
         "withheld = withheld + excluded.withheld";
  statements.push_back(std::move(sql));
  const std::string rate = "r.vat_rate, r.operation, r.recargo_rate";
  const std::string rates =
      summed ? of.rows + " JOIN invoice_report_rates AS r ON r.invoice_id = f.invoice_id"
             : "invoice_report_rates AS r";
  const std::string of_row = summed ? "" : " AND r.invoice_id = " + p + ".invoice_id";
  statements.push_back(
      "INSERT INTO quarter_report_rates (" + keys +
      ", vat_rate, operation, recargo_rate, row_count, tax_base, vat_amount, recargo_amount) "
      "SELECT " +
      key + ", " + rate + ", " + one + signed_("r.tax_base") + signed_("r.vat_amount") +
      signed_("r.recargo_amount") + " FROM " + rates + " WHERE " + counted + of_row +
      (summed ? by_key + ", " + rate : "") + " ON CONFLICT (" + keys +
      ", vat_rate, operation, recargo_rate) DO UPDATE SET row_count = row_count + "
      "excluded.row_count, tax_base = tax_base + excluded.tax_base, vat_amount = vat_amount + "
      "excluded.vat_amount, recargo_amount = recargo_amount + excluded.recargo_amount");
  statements.push_back(
      "INSERT INTO quarter_report_clients (" + keys + ", client_key, invoice_count) SELECT " + key +
      ", " + p + ".client_key, " + one + from + " WHERE " + counted +
      (summed ? by_key + ", f.client_key" : "") + " ON CONFLICT (" + keys +
      ", client_key) DO UPDATE SET invoice_count = invoice_count + excluded.invoice_count");
  if (sign == "-1" && !summed) {
    const std::string in_key = "issuer_key = " + p + ".issuer_key AND store_key = " + p +
                               ".store_key AND year = " + p + ".year AND quarter = " + p +
                               ".quarter";
    statements.push_back("DELETE FROM quarter_report_figures WHERE " + in_key +
                         " AND invoice_count = 0");
    statements.push_back("DELETE FROM quarter_report_rates WHERE " + in_key + " AND row_count = 0");
    statements.push_back("DELETE FROM quarter_report_clients WHERE " + in_key +
                         " AND invoice_count = 0");
  }
  return statements;
}

// Those statements of a trigger's row `p`, as a trigger's body runs them.
std::string move_sql(const std::string& p, const std::string& sign) {
  std::string sql;
  for (const std::string& statement : move_statements({.p = p, .rows = ""}, sign)) {
    sql += statement + ";\n";
  }
  return sql;
}

// Tells the writing connection which of the invoices `ids` selects are listed, so that it keeps
// their figures before it commits (utils::sqlite::set_listed_rows_keeper); another program's
// connection leaves them listed for the report.
std::string note_listed(const std::string& ids) {
  return "SELECT sqlite_compileoption_used('QV_LISTED ' || invoice_id) FROM "
         "invoice_report_changes WHERE invoice_id IN (" +
         ids + ");\n";
}

constexpr std::string_view CONTENT_CHANGED =
    "OLD.id IS NOT NEW.id OR OLD.invoice_data IS NOT NEW.invoice_data OR OLD.xml_content IS NOT "
    "NEW.xml_content";

}  // namespace

std::string forget_quarter_report_rows(const std::string& ids) {
  return "INSERT INTO invoice_report_changes (invoice_id, year, quarter) SELECT id, " +
         listed_quarter("invoices") + " FROM invoices WHERE id IN (" + ids +
         ") ON CONFLICT (invoice_id) DO NOTHING;\nDELETE FROM invoice_report_figures WHERE "
         "invoice_id IN (" +
         ids + ");\n" + note_listed(ids);
}

std::vector<std::string> fold_quarter_report_rows(const std::string& ids) {
  return move_statements(
      {.p = "",
       .rows = "(SELECT * FROM invoice_report_figures WHERE invoice_id IN (" + ids + ")) AS f"},
      "1");
}

std::string quarter_report_key_sql(const std::string& invoice_id) {
  return key_of("SELECT " + source_columns() + " FROM invoices WHERE id = " + invoice_id);
}

void init_quarter_report_figures(Connection& conn) {
  const bool kept = start_has_table(conn, "invoice_report_figures");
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
  // The quarter an invoice counts in is kept with its figures (none while it counts in none).
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_report_figures (invoice_id INTEGER NOT NULL PRIMARY "
      "KEY, issuer_key TEXT, store_key TEXT, year TEXT, quarter INTEGER, odd INTEGER NOT NULL, "
      "subtotal INTEGER NOT NULL, vat INTEGER NOT NULL, recargo INTEGER NOT NULL, irpf INTEGER "
      "NOT NULL, with_irpf INTEGER NOT NULL, irpf_base INTEGER NOT NULL, withheld INTEGER NOT "
      "NULL, client_key TEXT NOT NULL)");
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

  // An invoice's figures are put in their quarter when kept, moved when their quarter changes
  // and taken out when forgotten (the rates before them, which the taking out reads).
  // A FoldedWrites scope's figures are put in their quarters by fold_quarter_report_rows.
  replace_trigger(conn, "invoice_report_figures_add",
                  "AFTER INSERT ON invoice_report_figures WHEN NOT " + std::string(FOLDED_SQL) +
                      " BEGIN\n" + move_sql("NEW", "1") + "END");
  replace_trigger(conn, "invoice_report_figures_move",
                  "AFTER UPDATE OF " + keys +
                      " ON invoice_report_figures WHEN OLD.issuer_key IS NOT NEW.issuer_key OR "
                      "OLD.store_key IS NOT NEW.store_key OR OLD.year IS NOT NEW.year OR "
                      "OLD.quarter IS NOT NEW.quarter BEGIN\n" +
                      move_sql("OLD", "-1") + move_sql("NEW", "1") + "END");
  replace_trigger(conn, "invoice_report_figures_delete",
                  "AFTER DELETE ON invoice_report_figures BEGIN\n" + move_sql("OLD", "-1") +
                      "DELETE FROM invoice_report_rates WHERE invoice_id = OLD.invoice_id;\nEND");

  // A reportable invoice stored is listed to be computed; one removed, or whose figures are
  // read from what changed, is forgotten (and listed again if reportable); any other change
  // moves its figures to the quarter it counts in now, a listed invoice follows its date, and
  // one that becomes reportable without figures is listed. A record that counts in no report
  // (an annulment, a seed, an annulled invoice, a refused rectificative) is so never computed for
  // one.
  const std::string reportable_new =
      "EXISTS (SELECT 1 FROM (SELECT NEW.invoice_type AS invoice_type, NEW.annulled AS annulled, "
      "NEW.aeat_status AS aeat_status) WHERE " +
      std::string(REPORTABLE_SQL) + ")";
  const std::string list_new =
      "INSERT INTO invoice_report_changes (invoice_id, year, quarter) SELECT NEW.id, " +
      listed_quarter("NEW") + " WHERE " + reportable_new +
      " ON CONFLICT (invoice_id) DO UPDATE SET year = excluded.year, "
      "quarter = excluded.quarter;\n" +
      note_listed("NEW.id");
  const std::string forget = "DELETE FROM invoice_report_figures WHERE invoice_id = OLD.id;\n";
  replace_trigger(conn, "invoices_report_add",
                  "AFTER INSERT ON invoices BEGIN\n" + list_new + "END");
  replace_trigger(conn, "invoices_report_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + forget +
                      "DELETE FROM invoice_report_changes WHERE invoice_id = OLD.id;\nEND");
  const std::string content(CONTENT_CHANGED);
  replace_trigger(conn, "invoices_report_content",
                  "AFTER UPDATE OF id, invoice_data, xml_content ON invoices WHEN " + content +
                      " BEGIN\n" + forget +
                      "DELETE FROM invoice_report_changes WHERE invoice_id = OLD.id;\n" + list_new +
                      "END");
  std::string key_changed;
  for (const std::string_view column : KEY_SOURCE_COLUMNS) {
    key_changed += (key_changed.empty() ? "(" : " OR ") + figure_column_changed(column);
  }
  replace_trigger(
      conn, "invoices_report_move",
      "AFTER UPDATE OF " + source_columns() + " ON invoices WHEN " + key_changed + ") AND NOT (" +
          content + ") BEGIN\nUPDATE invoice_report_figures SET (" + keys + ") = (" +
          key_of("SELECT " + source_columns("NEW")) +
          ") WHERE invoice_id = NEW.id;\nUPDATE invoice_report_changes SET (year, quarter) = "
          "(SELECT " +
          listed_quarter("NEW") + ") WHERE invoice_id = NEW.id AND OLD.issue_date IS NOT " +
          "NEW.issue_date;\nINSERT INTO invoice_report_changes (invoice_id, year, quarter) SELECT "
          "NEW.id, " +
          listed_quarter("NEW") + " WHERE " + reportable_new +
          " AND NOT EXISTS (SELECT 1 FROM invoice_report_figures WHERE invoice_id = NEW.id) ON "
          "CONFLICT (invoice_id) DO NOTHING;\n" +
          note_listed("NEW.id") + "END");
  // A database of before the kept figures: every reportable invoice is computed when its
  // quarter is read.
  if (!kept) {
    conn.execute(
        "INSERT OR IGNORE INTO invoice_report_changes (invoice_id, year, quarter) SELECT id, " +
        listed_quarter("invoices") + " FROM invoices WHERE " + std::string(REPORTABLE_SQL));
  }
}

}  // namespace qv::services::storage_schema
