// The bridge of a finance test: stored invoices, spendings and products, the counts sqlite3
// reads from the store's file, and the lines the bridge logs.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/stored_invoices.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::api {

class FinanceBridge : public StoredInvoices {
 protected:
  void SetUp() override {
    StoredInvoices::SetUp();
    // Spendings are saved for the active issuer, the one of the stored invoices.
    store().save_issuer({.nif = "B12345678", .name = "Taller Sol SL", .address = "Calle 1"});
    ASSERT_TRUE(services::get_issuer_repository().set_active("B12345678"));
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink_->set_pattern("%l - %v");
    utils::get_logger("api.app_api")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("api.app_api")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    StoredInvoices::TearDown();
  }

  // What sqlite3 prints for one query of the store's file.
  std::string sqlite(const std::string& query) {
    const auto result =
        qv::testing::run_command("sqlite3 '" + store().db_path() + "' \"" + query + "\"");
    EXPECT_EQ(result.status, 0) << query;
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  int64_t rows_in(const std::string& table) {
    return std::stoll(sqlite("SELECT COUNT(*) FROM " + table));
  }
  // The rows of every table the finance members write, in one text.
  std::string written() {
    std::string counts;
    for (const char* table : {"spendings", "payments", "recurring_spendings", "stock_movements",
                              "bank_statements", "bank_movements"}) {
      counts += std::string(table) + "=" + std::to_string(rows_in(table)) + " ";
    }
    return counts;
  }

  // A manual spending of supplier B87654321 dated 1 March 2026, with the payload's changes.
  json spending_payload(const json& changes = json::object()) {
    json payload = {{"supplier_name", "Proveedor Uno"},
                    {"supplier_nif", "B87654321"},
                    {"invoice_number", "G-1"},
                    {"issue_date", "2026-03-01"},
                    {"due_date", "2026-03-31"},
                    {"base", 100},
                    {"vat_rate", 0}};
    payload.update(changes);
    return payload;
  }
  int64_t spending(const json& changes = json::object()) {
    const json saved = call("save_spending", json::array({spending_payload(changes)}));
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved.value("id", int64_t{0});
  }
  void product(const std::string& code, const json& quantity) {
    store().save_product(
        {.code = code, .name = code, .price = 1.0, .stock_enabled = 1, .stock_quantity = quantity});
  }
  // The row came from another store through the hub.
  void mirror_row(const std::string& table, int64_t id) {
    sql("UPDATE " + table + " SET origin_device_id = 'device-b', store_id = 'B-2' WHERE id = ?",
        {id});
  }
  // The logged lines ("level - message") since the test began.
  std::vector<std::string> log() {
    std::vector<std::string> lines = sink_->last_formatted();
    for (std::string& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }
  bool logged(const std::string& line) {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace qv::api
