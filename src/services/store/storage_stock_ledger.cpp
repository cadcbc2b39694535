/*
 * Reads stock quantities strictly and appends the ledger row that goes with a change. A writer
 * first passes its input through the check, which throws rather than guess, and then records the
 * movement on its own connection.
 */
#include "services/store/storage_stock_ledger.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "utils/sqlite_db.h"

namespace qv::services {

models::Number checked_stock_qty(const json& value, const char* what, bool blank_is_zero) {
  const bool blank =
      value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
  // With blank_is_zero off, null and empty text take the same path as any other value below.
  if (blank && blank_is_zero) return 0;
  // stock_qty hands back its default as given: NaN marks a value it could not read.
  models::Number quantity = models::stock_qty(value, std::numeric_limits<double>::quiet_NaN());
  // Integers cannot hold the NaN mark, so only the others are tested for it. A default of 0 could
  // not be told from a real zero.
  if (!quantity.is_integer() && std::isnan(quantity.as_double())) {
    throw std::invalid_argument(std::string(what) + " is not a number");
  }
  return quantity;
}

// Does not commit: the row stands or falls with the caller's change of the quantity.
int64_t insert_stock_movement(utils::sqlite::Connection& conn, const std::string& product_code,
                              const json& quantity_change, const std::string& reason,
                              const std::string& source_type, const std::string& source_id,
                              const json& balance_after) {
  conn.execute(
      "INSERT INTO stock_movements (product_code, quantity_change, reason, source_type, "
      "source_id, balance_after) VALUES (?, ?, ?, ?, ?, ?)",
      {product_code, quantity_change, reason, source_type, source_id, balance_after});
  return conn.last_insert_rowid();
}

}  // namespace qv::services
