// Shared fixture of the ledger and collection tests: a store on a file of the test's own folder,
// invoices of a chosen total and due date, spendings, and direct reads of the payments table.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/datetime.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

// What a test can choose about an invoice; the defaults give an F1 invoice A-000001 that owes 100.
// Designated initialisers must follow the order of these fields, so .due comes before .number and
// .number before .issue.
struct InvoiceShape {
  double total = 100.0;
  std::string due;  // YYYY-MM-DD, or none
  std::string number = "000001";
  std::string series = "A";
  std::string type = "F1";
  std::string issuer_nif = "B12345678";
  std::string issue = "2026-03-05";
  std::string payment_type = "01";
  std::string email = "cliente@example.org";
  std::string pdf_path;
};

// The invoice record of a shape: one line of the total without VAT.
inline models::Invoice shaped_invoice(const InvoiceShape& shape) {
  models::InvoiceFields fields;
  fields.invoice_series = shape.series;
  fields.invoice_number = shape.number;
  fields.issuer.nif = shape.issuer_nif;
  fields.issuer.name = "Emisor";
  fields.recipient.nif = "12345678Z";
  fields.recipient.name = "Cliente";
  // An empty email leaves the recipient's field unset instead of storing an empty text.
  if (!shape.email.empty()) fields.recipient.email = shape.email;
  fields.invoice_type = shape.type;
  fields.payment_type = shape.payment_type;
  // The parsed date is dereferenced without a check, so a shape must hold a date that parses. The
  // same goes for a due date that is not empty.
  fields.issue_date = *utils::parse_iso_datetime(shape.issue);
  if (!shape.due.empty()) fields.due_date = *utils::parse_iso_datetime(shape.due);
  // Fixed, and independent of the shape's issue date, so records do not vary with the time of the
  // run.
  fields.generation_timestamp =
      models::RecordTimestamp(utils::DateTime{2026, 3, 5, 10, 0, 0, 0, 3600});
  // With one unit and no VAT the total equals the unit price, so a shape of 121 owes exactly 121.
  // A negative total passes the same way, as rectificatives need.
  fields.items.push_back(models::InvoiceItem(
      {.description = "Servicio", .quantity = 1, .unit_price = shape.total, .vat_rate = 0.0}));
  return models::Invoice(fields);
}

// Stores the shape's invoice and answers its row id.
inline int64_t save_shaped_invoice(StorageService& store, const InvoiceShape& shape) {
  // The second argument is built from issuer, series, number and type. Shapes that differ only in
  // total or dates therefore get the same text, so give each invoice of a test its own number.
  return store.save_invoice(shaped_invoice(shape),
                            "H-" + shape.issuer_nif + shape.series + shape.number + shape.type, "",
                            "", "", shape.pdf_path);
}

// Gives each test a fresh store with a payment service and a collection service that share it, and
// records the published events in events_. Helpers that go through the services sit beside raw SQL
// ones, which set up states directly and check what was really written.
class CollectionsTest : public qv::testing::IsolatedTest {
 protected:
  // The base class goes first because db_file() depends on its folder. The store comes next, as
  // both services are built on it.
  void SetUp() override {
    IsolatedTest::SetUp();
    hub_sync::clear_flags();
    store_ = std::make_shared<StorageService>(db_file());
    payments_ = std::make_shared<PaymentService>(store_);
    collections_ = std::make_unique<CollectionService>(
        store_, payments_, [this](const std::string& channel, const json& payload) {
          // The callback can be called from several threads, hence the lock around the shared
          // vector.
          const std::lock_guard lock(events_mutex_);
          events_.push_back({{"channel", channel}, {"payload", payload}});
        });
  }
  // Releases the services before the store, and the store before the base class tears down. The
  // flags are cleared again so that none set by a test reaches the next one.
  void TearDown() override {
    collections_.reset();
    payments_.reset();
    store_.reset();
    hub_sync::clear_flags();
    IsolatedTest::TearDown();
  }

  // The races and the raw SQL helpers open this same path, so they see the rows the fixture's
  // services commit.
  std::string db_file() const { return (root() / "store" / "invoices.db").string(); }
  StorageService& store() { return *store_; }
  PaymentService& payments() { return *payments_; }
  CollectionService& collections() { return *collections_; }

  static models::Invoice invoice_of(const InvoiceShape& shape) { return shaped_invoice(shape); }

  // Returns the row id. Called twice with the default shape it would save A-000001 twice, which is
  // why tests number their further invoices.
  int64_t invoice(const InvoiceShape& shape = {}) { return save_shaped_invoice(store(), shape); }
  // A rectificative R-<number> of `total` naming A-<rectifies>, by differences.
  int64_t rectificative(const std::string& number, double total, const std::string& rectifies) {
    models::Invoice record = shaped_invoice({.total = total, .number = number, .type = "R1"});
    // Set after the record is built from a shape of series A. `rectifies` is the bare number, such
    // as "000001", and only invoices of series A can be named.
    record.invoice_series = "R";
    record.original_invoice_series = "A";
    record.original_invoice_number = rectifies;
    return store().save_invoice(record, "H-R" + number, "");
  }
  int64_t spending(double total, const std::string& issue = "2026-03-05") {
    return store().save_spending({{"supplier_nif", "B87654321"},
                                  {"supplier_name", "Proveedor"},
                                  {"invoice_number", "P-1"},
                                  {"issue_date", issue},
                                  {"total", total}});
  }
  // Opens a connection of its own for each call. The commit is needed for the services'
  // connections to see the change.
  void exec(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = utils::sqlite::Connection::open(db_file());
    c.execute(sql, params);
    c.commit();
  }
  // Reads over a new connection, so it sees what was committed and nothing a service still holds
  // in an open transaction.
  json value(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    utils::sqlite::Connection c = utils::sqlite::Connection::open(db_file());
    return c.query_value(sql, params);
  }
  // Marks a row as coming from another device, which makes the collection guards answer
  // "mirrored". The table name is joined into the statement because SQL cannot bind an identifier.
  void mirror(const std::string& table, int64_t id) const {
    exec("UPDATE " + table + " SET origin_device_id = 'dev-b' WHERE id = ?", {id});
  }
  // Counts rows of all documents, reversals included.
  int64_t payment_rows() const { return value("SELECT COUNT(*) FROM payments").get<int64_t>(); }

  // Pays an invoice by transfer. The amount is JSON so that a test can pass numbers or text, and
  // without a reference repeated calls each add a row.
  json apply(int64_t invoice_id, json amount, const std::string& reference = "",
             bool allow_overpay = false) {
    return collections().apply_collection({.source_type = "invoice",
                                           .source_id = invoice_id,
                                           .amount = std::move(amount),
                                           .method = "transfer",
                                           .reference = reference,
                                           .allow_overpay = allow_overpay});
  }

  std::vector<json> events_;  // guarded by events_mutex_ while services run on threads
  std::mutex events_mutex_;

 private:
  std::shared_ptr<StorageService> store_;
  std::shared_ptr<PaymentService> payments_;
  std::unique_ptr<CollectionService> collections_;
};

}  // namespace qv::services::testing
