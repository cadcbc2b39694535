// Shared fixture of the purchasing tests: a store on a real file in the test's own folder, the
// purchases service over it, products, suppliers and notes to start from, and direct reads.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "services/catalogue/purchases_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

class PurchasesTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>((root() / "store" / "invoices.db").string());
    service_ = std::make_unique<PurchasesService>(store_);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  StorageService& store() { return *store_; }
  PurchasesService& service() { return *service_; }
  const PurchasesStorage& db() { return service_->db(); }

  void product(const std::string& code, const std::string& name, json quantity = 0,
               bool stock_enabled = true, json cost = nullptr, json minimum = 0) {
    exec(
        "INSERT INTO products (code, name, price, stock_enabled, stock_quantity, "
        "low_stock_threshold, cost_price) VALUES (?, ?, 1, ?, ?, ?, ?)",
        {code, name, stock_enabled ? 1 : 0, quantity, minimum, cost});
  }
  int64_t supplier(const std::string& name = "Proveedor", bool active = true) {
    return *db().save_supplier({{"name", name}, {"active", active}});
  }
  // A draft note of the supplier with the lines; its id.
  int64_t draft(int64_t supplier_id, const json& lines, const std::string& number = "",
                const std::string& date = "2026-03-01") {
    const json saved = db().save_delivery_note(
        {{"supplier_id", supplier_id}, {"number", number}, {"date", date}}, lines);
    return saved.at("id").get<int64_t>();
  }

  json value(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = store_->get_connection();
    return c.query_value(sql, params);
  }
  json rows(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = store_->get_connection();
    return json(c.execute(sql, params).rows);
  }
  void exec(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    store_->with_connection([&](utils::sqlite::Connection& c) { c.execute(sql, params); });
  }
  json stock(const std::string& code) const {
    return value("SELECT stock_quantity FROM products WHERE code = ?", {code});
  }
  // (quantity_change, reason, source_type, source_id, balance_after) of every movement row.
  json movements() const {
    return rows(
        "SELECT product_code, quantity_change, reason, source_type, source_id, balance_after "
        "FROM stock_movements ORDER BY id");
  }

  std::shared_ptr<StorageService> store_;
  std::unique_ptr<PurchasesService> service_;
};

}  // namespace qv::services::testing
