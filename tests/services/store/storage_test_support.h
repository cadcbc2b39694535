// Shared fixture of the store tests: a store on a real file in the test's own folder, invoice
// records to save, and direct reads of the database.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

struct InvoiceCase {
  std::string series = "A";
  std::string number = "000001";
  std::string issuer_nif = "B12345678";
  std::string country = "ESP";
  std::string type = "F1";
  utils::DateTime issue_date{2026, 3, 5};
};

inline models::Invoice make_invoice(const InvoiceCase& shape = {}) {
  models::InvoiceFields fields;
  fields.invoice_series = shape.series;
  fields.invoice_number = shape.number;
  fields.issuer.nif = shape.issuer_nif;
  fields.issuer.name = "Emisor ñ";
  fields.issuer.country_code = shape.country;
  fields.recipient.nif = "12345678Z";
  fields.recipient.name = "Cliente";
  fields.invoice_type = shape.type;
  fields.issue_date = shape.issue_date;
  fields.generation_timestamp =
      models::RecordTimestamp(utils::DateTime{2026, 3, 5, 10, 0, 0, 0, 3600});
  fields.items.push_back(models::InvoiceItem(
      {.description = "Servicio €", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
  return models::Invoice(fields);
}

// The rows `sql` reads, in an order of their own (their JSON text), so two stores compare alike.
inline std::vector<json> sorted_rows(utils::sqlite::Connection& conn, const std::string& sql) {
  std::vector<json> rows = conn.execute(sql).rows;
  std::sort(rows.begin(), rows.end(),
            [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return rows;
}

class StoreTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    hub_sync::clear_flags();
    store_ = std::make_unique<StorageService>(db_file());
  }
  void TearDown() override {
    store_.reset();
    hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }

  std::string db_file() const { return (root() / "store" / "invoices.db").string(); }
  StorageService& store() { return *store_; }
  utils::sqlite::Connection conn() const { return utils::sqlite::Connection::open(db_file()); }

  // The first value of a statement run on a fresh connection.
  json value(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    return c.query_value(sql, params);
  }
  json row(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    const utils::sqlite::Rows rows = c.execute(sql, params);
    return rows.empty() ? json(nullptr) : rows.object(0);
  }
  void exec(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = conn();
    c.execute(sql, params);
    c.commit();
  }
  // Every own record answered and every standing invoice paid in full, as another program
  // writes them: nothing left unfinished that would stop a split.
  void settle() const {
    exec("UPDATE invoices SET aeat_status = 'Correcto' WHERE invoice_type NOT LIKE 'SEED%'");
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', id, "
        "'in', total_amount FROM invoices WHERE invoice_type NOT LIKE 'SEED%' AND NOT annulled AND "
        "id NOT IN (SELECT source_id FROM payments WHERE source_type = 'invoice')");
  }

  static void set_mode(const std::string& mode) {
    config::SecureConfig().set("verifactu_mode", mode);
  }

  // Saves the record, in the mode the setting gives it, chained to the current head of its
  // chain; its fingerprint is `hash`.
  int64_t append(const InvoiceCase& shape, const std::string& hash) {
    models::Invoice invoice = make_invoice(shape);
    invoice.environment = config_environment(invoice);
    const auto head = store().get_last_invoice_hash(shape.issuer_nif, invoice.environment);
    return store().save_invoice(invoice, hash, head.hash_value);
  }

 private:
  static std::string config_environment(const models::Invoice& invoice) {
    const json mode = config::SecureConfig().get("verifactu_mode", "local_compliance");
    return models::effective_mode(&invoice.issuer, mode.is_string() ? mode.get<std::string>() : "");
  }
  std::unique_ptr<StorageService> store_;
};

}  // namespace qv::services::testing
