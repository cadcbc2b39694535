/*
 * Sets up the purchases tables and then their indexes, which need the tables to be there. It can
 * run at each start, since what exists is skipped by name alone: a column added to a statement
 * here does not reach a database that already has the table.
 */
#include "services/store/purchases_schema.h"

#include "utils/sqlite_db.h"

namespace qv::services {

void init_purchases_schema(utils::sqlite::Connection& conn) {
  // AUTOINCREMENT keeps the id of a deleted supplier from being given out again. Both timestamps
  // default to the time of insertion, in UTC.
  conn.execute(R"(CREATE TABLE IF NOT EXISTS suppliers (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                nif TEXT DEFAULT '',
                phone TEXT DEFAULT '',
                email TEXT DEFAULT '',
                notes TEXT DEFAULT '',
                active INTEGER DEFAULT 1,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))");
  // SQLite takes DECIMAL(12,2) as numeric affinity and enforces neither the digits nor the two
  // decimals, so rounding is up to the writer. REFERENCES binds only on connections with foreign
  // keys switched on.
  conn.execute(R"(CREATE TABLE IF NOT EXISTS delivery_notes (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                supplier_id INTEGER NOT NULL REFERENCES suppliers(id),
                number TEXT DEFAULT '',
                date DATE NOT NULL,
                status TEXT NOT NULL DEFAULT 'draft',
                notes TEXT DEFAULT '',
                total_cost DECIMAL(12,2) DEFAULT 0,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                posted_at DATETIME,
                voided_at DATETIME
            ))");
  conn.execute(R"(CREATE TABLE IF NOT EXISTS delivery_note_lines (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                note_id INTEGER NOT NULL REFERENCES delivery_notes(id),
                product_code TEXT DEFAULT '',
                description TEXT DEFAULT '',
                quantity INTEGER NOT NULL DEFAULT 0,
                unit_cost REAL DEFAULT 0,
                lot TEXT DEFAULT '',
                expiry DATE,
                sort_order INTEGER DEFAULT 0
            ))");
  // Finds one supplier's notes already in date order.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_dnotes_supplier ON delivery_notes(supplier_id, date)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_dnotes_status ON delivery_notes(status, date)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_dnote_lines_note ON delivery_note_lines(note_id, "
      "sort_order)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_dnote_lines_expiry ON delivery_note_lines(expiry)");
}

}  // namespace qv::services
