// The stock ledger: appending a row, listing a product's rows, and adjusting a product's
// quantity on hand together with its row.
#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "services/store/invoice_stock_schema.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/storage_stock_ledger.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
namespace rows = storage_rows;

int64_t StorageService::record_stock_movement(const std::string& product_code,
                                              const json& quantity_change,
                                              const std::string& reason,
                                              const std::string& source_type, const json& source_id,
                                              const json& balance_after) const {
  return with_connection([&](Connection& conn) {
    int64_t id =
        insert_stock_movement(conn, product_code, models::stock_qty(quantity_change, 0).to_json(),
                              reason, source_type, utils::to_str(source_id), balance_after);
    conn.commit();
    return id;
  });
}

json StorageService::get_stock_movements(const std::string& product_code, int64_t limit) const {
  return with_connection([&](Connection& conn) {
    json list = json::array();
    for (const json& row :
         conn.execute("SELECT id, product_code, quantity_change, reason, source_type, source_id, "
                      "balance_after, created_at FROM stock_movements WHERE product_code = ? "
                      "ORDER BY id DESC LIMIT ?",
                      {product_code, limit})
             .rows) {
      list.push_back({{"id", row[0]},
                      {"product_code", row[1]},
                      {"quantity_change", row[2]},
                      {"reason", rows::or_fallback(row[3], "")},
                      {"source_type", rows::or_fallback(row[4], "")},
                      {"source_id", rows::or_fallback(row[5], "")},
                      {"balance_after", row[6]},
                      {"created_at", row[7]}});
    }
    return list;
  });
}

namespace {

// One adjustment on the caller's open write transaction; never commits.
json adjust_on(Connection& conn, const std::string& product_code, const models::Number& change,
               const std::string& reason, const std::string& source_type,
               const std::string& source_id) {
  json stored =
      conn.query_one("SELECT stock_quantity FROM products WHERE code = ?", {product_code});
  if (stored.is_null()) return json{{"ok", false}, {"reason", "product_not_found"}};
  const models::Number balance = models::stock_qty(
      (checked_stock_qty(stored[0], "stored stock_quantity") + change).to_json(), 0);
  conn.execute(
      "UPDATE products SET stock_quantity = ?, updated_at = CURRENT_TIMESTAMP WHERE code = ?",
      {balance.to_json(), product_code});
  insert_stock_movement(conn, product_code, change.to_json(), reason, source_type, source_id,
                        balance.to_json());
  return json{{"ok", true}, {"balance_after", balance.to_json()}};
}

}  // namespace

json StorageService::adjust_stock(const std::string& product_code, const json& delta,
                                  const std::string& reason, const std::string& source_type,
                                  const json& source_id) const {
  // An unreadable delta is refused: read as 0 it would write a false movement.
  const models::Number change = checked_stock_qty(delta, "delta", false);
  return with_connection([&](Connection& conn) {
    // Taken before the read of the quantity, so no other stock change is lost.
    conn.begin_immediate();
    json answer =
        adjust_on(conn, product_code, change, reason, source_type, utils::to_str(source_id));
    conn.commit();
    return answer;
  });
}

json StorageService::apply_invoice_stock(std::optional<int64_t> invoice_id,
                                         const std::vector<StockChange>& changes,
                                         const std::string& source_id) const {
  std::vector<models::Number> deltas;
  for (const StockChange& change : changes) {
    deltas.push_back(checked_stock_qty(change.delta, "delta", false));
  }
  return with_connection([&](Connection& conn) {
    // The step's mark is read under the write lock, so two runs never both move the stock.
    conn.begin_immediate();
    if (invoice_id &&
        conn.query_value("SELECT stock_step FROM invoices WHERE id = ?", {*invoice_id}) ==
            json(STOCK_STEP_DONE)) {
      conn.rollback();
      return json(nullptr);
    }
    json answers = json::array();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      answers.push_back(adjust_on(conn, changes[i].product_code, deltas[i], changes[i].reason,
                                  changes[i].reason, source_id));
    }
    if (invoice_id) {
      conn.execute("UPDATE invoices SET stock_step = ? WHERE id = ?",
                   {std::string(STOCK_STEP_DONE), *invoice_id});
    }
    conn.commit();
    return answers;
  });
}

std::vector<int64_t> StorageService::pending_stock_invoices() const {
  return with_connection([&](Connection& conn) {
    std::vector<int64_t> ids;
    // The step as text, which lets the partial index of pending steps answer; the origin's
    // index (every own row) is kept out of the choice. Each start asks.
    for (const json& row : conn.execute("SELECT id FROM invoices WHERE stock_step = '" +
                                        std::string(STOCK_STEP_PENDING) +
                                        "' AND +origin_device_id = '' ORDER BY id")
                               .rows) {
      ids.push_back(row[0].get<int64_t>());
    }
    return ids;
  });
}

}  // namespace qv::services
