#include "services/catalogue/price_list_service.h"

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;

bool names_no_list(const json& list_id) {
  return list_id.is_null() || (list_id.is_string() && list_id.get<std::string>().empty()) ||
         (list_id.is_number() && list_id.get<double>() == 0);
}

PriceListService::PriceListService(std::shared_ptr<const StorageService> storage)
    : storage_(std::move(storage)) {}

json PriceListService::get_list(const json& list_id) const {
  const std::optional<int64_t> id = utils::to_int(list_id);
  if (!id) throw std::invalid_argument("invalid price list id: " + utils::to_str(list_id));
  return storage_->with_connection([&](Connection& conn) -> json {
    const json row =
        conn.query_one("SELECT id, name, discount_pct, notes FROM price_lists WHERE id = ?", {*id});
    if (row.is_null()) return nullptr;
    json items = json::object();
    conn.for_each_row("SELECT product_code, price FROM price_list_items WHERE list_id = ?", {*id},
                      [&](const utils::sqlite::RowView& item) {
                        items[std::string(item.text(0))] = item.real(1);
                        return true;
                      });
    return {{"id", row[0]},
            {"name", row[1]},
            {"discount_pct", row[2].is_number() ? row[2].get<double>() : 0.0},
            {"notes", row[3].is_string() ? row[3] : json("")},
            {"items", std::move(items)}};
  });
}

json PriceListService::assign_customer(const std::string& customer_key, const json& list_id) const {
  std::optional<int64_t> id;
  if (!names_no_list(list_id)) {
    id = utils::to_int(list_id);
    if (!id) return {{"ok", false}, {"reason", "price_list_invalid"}};
  }
  return storage_->with_connection([&](Connection& conn) -> json {
    conn.begin_immediate();
    if (id && conn.query_one("SELECT 1 FROM price_lists WHERE id = ?", {*id}).is_null()) {
      return {{"ok", false}, {"reason", "price_list_invalid"}};
    }
    conn.execute("UPDATE customers SET price_list_id = ? WHERE nif = ?",
                 {id ? json(*id) : json(nullptr), customer_key});
    conn.commit();
    return {{"ok", true}};
  });
}

}  // namespace qv::services
