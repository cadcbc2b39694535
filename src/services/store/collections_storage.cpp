#include "services/store/collections_storage.h"

#include <array>
#include <string>
#include <string_view>

#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

struct LinkColumn {
  std::string_view name;
  std::string_view definition;
};

constexpr std::array<LinkColumn, 5> INVOICE_LINK_COLUMNS = {{
    {"stripe_link_id", "TEXT DEFAULT ''"},
    {"stripe_link_url", "TEXT DEFAULT ''"},
    {"stripe_link_amount", "REAL DEFAULT 0"},
    {"stripe_status", "TEXT DEFAULT ''"},
    {"stripe_updated_at", "TEXT DEFAULT ''"},
}};

void add_invoice_link_columns(utils::sqlite::Connection& conn) {
  std::vector<std::string> present;
  for (const json& row : conn.execute("PRAGMA table_info(invoices)").rows) {
    present.push_back(row[1].get<std::string>());
  }
  for (const LinkColumn& column : INVOICE_LINK_COLUMNS) {
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    conn.execute("ALTER TABLE invoices ADD COLUMN " + std::string(column.name) + " " +
                 std::string(column.definition));
  }
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_stripe_link ON invoices(stripe_link_id)");
}

}  // namespace

void init_collections_schema(utils::sqlite::Connection& conn) {
  try {
    add_invoice_link_columns(conn);
  } catch (const std::exception& error) {
    utils::get_logger("services.collections_storage")
        ->error("collections schema: invoice stripe columns failed: {}", error.what());
  }
}

}  // namespace qv::services
