// The bridge of a test over invoice rows stored straight into its store, shaped afterwards by
// editing the stored invoice JSON and columns.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/sqlite_db.h"

namespace qv::api {

class StoredInvoices : public Bridge {
 protected:
  services::StorageService& store() { return api->storage_service(); }

  // Stores a record (issuer B12345678 unless given, series A) and answers its row id.
  int64_t save(const std::string& number = "000001", const std::string& series = "A",
               const std::string& issuer = "B12345678") {
    models::Invoice invoice =
        services::testing::make_invoice({.series = series, .number = number, .issuer_nif = issuer});
    const auto head = store().get_last_invoice_hash(invoice.issuer.nif, invoice.environment);
    return store().save_invoice(invoice, "F00D" + series + number + "0123456789abcdef",
                                head.hash_value);
  }
  // Merges `changes` into the row's stored invoice JSON.
  void patch(int64_t id, const json& changes) {
    store().with_connection([&](utils::sqlite::Connection& conn) {
      json data =
          json::parse(conn.query_value("SELECT invoice_data FROM invoices WHERE id = ?", {id})
                          .get<std::string>());
      data.merge_patch(changes);
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {data.dump(), id});
    });
  }
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) {
    store().with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, params); });
  }
  // The row came from another store through the hub.
  void mirror(int64_t id, const std::string& store_code) {
    sql("UPDATE invoices SET origin_device_id = 'device-b', store_id = ? WHERE id = ?",
        {store_code, id});
  }
  // A payment received for the invoice of the row.
  void pay(int64_t id, double amount) {
    store().save_payment({{"source_type", "invoice"},
                          {"source_id", id},
                          {"direction", "in"},
                          {"amount", amount},
                          {"payment_date", "2026-03-10"}});
  }
  static std::filesystem::path data_folder() { return config::get_data_subdir(); }
  // A small file at `path`, with its folders.
  static std::filesystem::path touch(const std::filesystem::path& path,
                                     const std::string& bytes = "%PDF-1.4 test") {
    std::filesystem::create_directories(path.parent_path());
    qv::testing::write_file(path, bytes);
    return path;
  }
};

}  // namespace qv::api
