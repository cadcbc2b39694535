// What the delivery-note tests share: a store of their own, the note service over the real
// invoice service (its PDFs written by a stand-in renderer), products with stock, and notes
// saved and delivered in one call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/issuing/invoice_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/sales/sales_note_service.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"
#include "support/source_paths.h"

namespace qv::services::sales_note_test {

namespace fs = std::filesystem;

using budget_test::CUSTOMER_NIF;
using budget_test::ISSUER_NIF;
using budget_test::spanish_issuer;

// Quantity and price are json, so a test can pass a number or text such as "2,5" or "x" just as a
// caller would; nothing is converted here. The line carries no VAT rate, regime or operation type,
// so the code under test has to fill in its own defaults.
inline json note_line(const std::string& description, json quantity, json price,
                      const std::string& code = "") {
  return json{{"product_code", code},
              {"description", description},
              {"quantity", std::move(quantity)},
              {"unit_price", std::move(price)}};
}

// SetUp builds the store and both services anew for each test. The callbacks given to the invoice
// service capture this and look at the hooks at each call, so a test can set or change a hook
// after SetUp has run.
class SalesNoteTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>();
    InvoiceService::Options options;
    options.make_renderer = [this](std::shared_ptr<const QRService>) -> InvoiceRenderer {
      return [this](const models::Invoice& invoice, const fs::path& pdf, const std::string&) {
        // The hook runs before either file is written, so one that throws leaves no HTML and no
        // PDF behind.
        if (render_hook_) render_hook_(invoice);
        fs::path html = pdf;
        html.replace_extension(".html");
        qv::testing::write_file(html, "<html></html>");
        // Without overwrite_existing, rendering to a path that already has a PDF would fail in the
        // copy.
        fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", pdf,
                      fs::copy_options::overwrite_existing);
      };
    };
    options.on_stored = [this](const models::Invoice& invoice) {
      if (stored_hook_) stored_hook_(invoice);
    };
    options.on_step = [this](std::string_view step, std::chrono::nanoseconds) {
      if (step_hook_) step_hook_(step);
    };
    // Both services get the same store, so query() sees at once what either of them has written.
    invoices_ = std::make_shared<InvoiceService>(store_, fs::path(), std::move(options));
    service_ = std::make_unique<SalesNoteService>(store_, nullptr, invoices_);
  }

  // Writes the product row directly with its opening stock and records no movement, so a test can
  // count the rows of stock_movements from zero.
  void add_product(const std::string& code, const std::string& name, double stock,
                   bool stock_enabled = true, const std::string& allergens = "",
                   const std::string& traces = "") {
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "INSERT INTO products (code, name, price, stock_enabled, stock_quantity, allergens, "
          "traces) VALUES (?, ?, 1.0, ?, ?, ?, ?)",
          {code, name, stock_enabled ? 1 : 0, stock, allergens, traces});
    });
  }

  double stock_of(const std::string& code) const {
    return store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT stock_quantity FROM products WHERE code = ?", {code})
          .get<double>();
    });
  }

  // Rows come back as arrays by position: query(...)[0][0] is the first column of the first row.
  // No match gives an empty array, so a test that indexes it needs to know the row is there.
  json query(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    return store_->with_connection([&](utils::sqlite::Connection& conn) {
      json rows = json::array();
      for (json& row : conn.execute(sql, params).rows) rows.push_back(std::move(row));
      return rows;
    });
  }

  // A saved draft's id; the payload's keys over a customer with a tax ID and one line.
  int64_t draft(json payload = json::object()) {
    json base{{"customer_name", "Bar Pepe"},
              {"customer_nif", CUSTOMER_NIF},
              {"issue_date", "2026-02-15"},
              {"series", "ALB-2026"},
              {"lines", json::array({note_line("Caja de fruta", 2, "10.00")})}};
    // A key of the payload replaces the whole default value: passing "lines" drops the fruit line
    // and does not add to it.
    for (auto& [key, value] : payload.items()) base[key] = value;
    const json saved = service_->save_note(base);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. After a failed save the test goes on with id 0.
    EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
    return saved.value("id", int64_t{0});
  }

  int64_t delivered(json payload = json::object()) {
    const int64_t id = draft(std::move(payload));
    const json answer = service_->deliver_note(id);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return id;
  }

  // Members are destroyed in reverse order, so the note service is released before the invoice
  // service and the store it was built on.
  std::shared_ptr<StorageService> store_;
  std::shared_ptr<InvoiceService> invoices_;
  std::unique_ptr<SalesNoteService> service_;
  std::function<void(const models::Invoice&)> render_hook_;
  std::function<void(const models::Invoice&)> stored_hook_;
  // Each step of an issue, under the chain lock until the row is stored.
  std::function<void(std::string_view step)> step_hook_;
};

}  // namespace qv::services::sales_note_test
