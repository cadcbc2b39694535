// Shared pieces of the accounting export tests: invoice rows in the accounting shape, python3
// run over a file for the independent reading, and a store on a file of the test's own folder
// with invoice and collection rows written straight into their tables.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/accounting/accounting_export_service.h"
#include "services/catalogue/purchases_storage.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services::accounting::testing {

inline constexpr const char* ISSUER = "B12345678";

// /usr/bin/python3 running `script` with `args`; its standard output read as JSON.
inline json run_python(const std::filesystem::path& dir, const std::string& script,
                       const std::vector<std::string>& args = {}) {
  static std::atomic<int> counter{0};
  const auto file = dir / ("read" + std::to_string(counter++) + ".py");
  qv::testing::write_file(file, script);
  std::string command = "/usr/bin/python3 '" + file.string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const auto result = qv::testing::run_command(command + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  if (result.status != 0) return json();
  return json::parse(result.output);
}

// One line of an invoice's stored content.
inline json line(double quantity, double price, double rate, const char* op = "S1",
                 double recargo = 0) {
  return {{"quantity", quantity},
          {"unit_price", price},
          {"vat_rate", rate},
          {"operation_type", op},
          {"recargo_rate", recargo}};
}

// An invoice row for accounting whose stored totals agree with its lines.
inline json invoice_row(int64_t id, const std::string& type, const std::string& series,
                        const std::string& number, const std::string& date, const json& items,
                        const json& extra = json::object()) {
  json data = {{"items", items}};
  for (const auto& [k, v] : extra.items()) data[k] = v;
  const AccountingRecord probe = build_record({{"data", data}});
  json row = {{"id", id},
              {"full_invoice_number", series.empty() ? number : series + "-" + number},
              {"invoice_series", series},
              {"invoice_number", number},
              {"issue_date", date},
              {"invoice_type", type},
              {"recipient_nif", "B11111111"},
              {"recipient_name", "Cliente"},
              {"subtotal", probe.base.to_double()},
              {"total_vat", probe.vat.to_double()},
              {"data", data},
              {"customer_id", nullptr},
              {"customer_account", ""}};
  row["data"]["total_recargo"] = probe.recargo.to_double();
  return row;
}

class ExportStoreTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<StorageService>((root() / "store" / "invoices.db").string());
    purchases_ = std::make_unique<PurchasesStorage>(*store_);
    service_ = std::make_unique<AccountingExportService>(*purchases_);
  }
  void TearDown() override {
    service_.reset();
    purchases_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  int64_t exec(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = store_->get_connection();
    c.execute(sql, params);
    const int64_t id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  // A stored invoice of the issuer from an accounting-shaped row (its totals and content); its
  // amount due is the row's `total_amount`, else its base and VAT.
  int64_t insert(const json& row, const std::string& issuer = ISSUER,
                 const std::string& origin = "") const {
    return exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data, origin_device_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {issuer, row["full_invoice_number"], row["invoice_series"], row["invoice_number"],
         row["issue_date"], row["invoice_type"], row["recipient_nif"], row["recipient_name"],
         row["subtotal"], row["total_vat"],
         row.value("total_amount", row["subtotal"].get<double>() + row["total_vat"].get<double>()),
         row["data"].dump(), origin});
  }
  int64_t collect(int64_t invoice_id, double amount, const std::string& date) const {
    return exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
        "VALUES ('invoice', ?, 'in', ?, ?, 'transfer')",
        {invoice_id, amount, date});
  }
  AccountingExportService& service() { return *service_; }

  std::unique_ptr<StorageService> store_;
  std::unique_ptr<PurchasesStorage> purchases_;
  std::unique_ptr<AccountingExportService> service_;
};

}  // namespace qv::services::accounting::testing
