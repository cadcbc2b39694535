/*
 * Adds the stock_step column and its index to invoices, each only when missing, so it can run at
 * every start.
 */
#include "services/store/invoice_stock_schema.h"

#include <algorithm>
#include <string>

#include "utils/sqlite_db.h"

namespace qv::services {

void init_invoice_stock_schema(utils::sqlite::Connection& conn) {
  const std::vector<std::string> columns = utils::sqlite::table_columns(conn, "invoices");
  if (std::find(columns.begin(), columns.end(), "stock_step") == columns.end()) {
    conn.execute("ALTER TABLE invoices ADD COLUMN stock_step TEXT");
  }
  // Needs the column added above; being partial, it holds just the pending rows.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_stock_pending ON invoices(stock_step) "
      "WHERE stock_step = 'pending'");
}

}  // namespace qv::services
