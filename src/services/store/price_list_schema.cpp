#include "services/store/price_list_schema.h"

#include <algorithm>

#include "utils/sqlite_db.h"

namespace qv::services {

void init_price_list_schema(utils::sqlite::Connection& conn) {
  conn.execute(R"(CREATE TABLE IF NOT EXISTS price_lists (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL UNIQUE COLLATE NOCASE,
                discount_pct REAL DEFAULT 0,
                notes TEXT DEFAULT '',
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))");
  conn.execute(R"(CREATE TABLE IF NOT EXISTS price_list_items (
                list_id INTEGER NOT NULL REFERENCES price_lists(id),
                product_code TEXT NOT NULL,
                price REAL NOT NULL,
                PRIMARY KEY (list_id, product_code)
            ))");
  // Only a missing column is added: a failed ALTER (a locked database) must not pass for one
  // that found the column there.
  const auto present = utils::sqlite::table_columns(conn, "customers");
  if (std::find(present.begin(), present.end(), "price_list_id") == present.end())
    conn.execute("ALTER TABLE customers ADD COLUMN price_list_id INTEGER");
}

}  // namespace qv::services
