#include "services/catalogue/stock_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"

namespace qv::services {
namespace {

using models::Invoice;
using models::InvoiceItem;

InvoiceItem stock_line(const std::string& code, models::Number quantity,
                       const std::string& description = "Producto") {
  return InvoiceItem(models::InvoiceItemFields{
      .description = description, .quantity = quantity, .unit_price = 10.0, .product_code = code});
}

class StockServiceTest : public invoice_test::InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    stock_ = std::make_shared<StockService>(store_);
    for (const auto& [code, name, enabled, quantity] :
         std::vector<std::tuple<std::string, std::string, int, double>>{
             {"T1", "Tomate pera", 1, 2}, {"U1", "Sin control", 0, 5}, {"Z1", "Zumo", 1, 1}}) {
      sql("INSERT INTO products (code, name, price, stock_enabled, stock_quantity) VALUES (?, ?, "
          "1, ?, ?)",
          {code, name, enabled, quantity});
    }
  }
  json movements() const {
    utils::sqlite::Connection conn = store_->get_connection();
    return json(conn.execute("SELECT product_code, quantity_change, reason, source_type, "
                             "source_id, balance_after FROM stock_movements ORDER BY id")
                    .rows);
  }
  json on_hand(const std::string& code) const {
    utils::sqlite::Connection conn = store_->get_connection();
    return conn.query_value("SELECT stock_quantity FROM products WHERE code = ?", {code});
  }
  std::unique_ptr<InvoiceService> stocked_service() {
    auto svc = service(false);
    svc->set_stock_service([stock = stock_](const Invoice& invoice, const std::string& source) {
      stock->apply_invoice(invoice, source);
    });
    return svc;
  }
  std::shared_ptr<StockService> stock_;
};

TEST_F(StockServiceTest, AnIssuedInvoiceTakesOutOnlyItsStockControlledLines) {
  auto svc = stocked_service();
  Invoice invoice = invoice_test::invoice_for(
      invoice_test::SPANISH_NIF, "A",
      {stock_line("T1", 2), stock_line("U1", 1), stock_line("Z1", 0), stock_line("Z1", 0.0004),
       stock_line("", 1, "Albaran X-1 (05/03/2024): Zumo"),
       stock_line("", 1, "albarán X-1 (05/03/2024): Zumo")});
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}).success);
  EXPECT_EQ(movements(), json({{"T1", -2, "invoice", "invoice", "A-000001", 0},
                               {"Z1", -1, "invoice", "invoice", "A-000001", 0}}));
  EXPECT_EQ(on_hand("U1"), 5);

  // Selling more than is on hand goes below zero; a negative line puts stock back.
  Invoice more = invoice_test::invoice_for(invoice_test::SPANISH_NIF, "A",
                                           {stock_line("T1", 5), stock_line("Z1", -1.5)});
  ASSERT_TRUE(svc->create_invoice(more, models::SystemInfo{}).success);
  EXPECT_EQ(on_hand("T1"), -5);
  EXPECT_EQ(on_hand("Z1"), 1.5);
  EXPECT_EQ(movements().back(), json({"Z1", 1.5, "refund", "refund", "A-000002", 1.5}));

  // Invoices from sales delivery notes leave stock alone.
  Invoice grouped =
      invoice_test::invoice_for(invoice_test::SPANISH_NIF, "A", {stock_line("T1", 1)});
  ASSERT_TRUE(svc->create_invoice(grouped, models::SystemInfo{}, "es", false, true, false).success);
  EXPECT_EQ(on_hand("T1"), -5);
}

TEST_F(StockServiceTest, AFailureAtTheSecondLineKeepsTheInvoiceAndTheFirstMove) {
  sql("CREATE TRIGGER fail_z BEFORE INSERT ON stock_movements WHEN NEW.product_code = 'Z1' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto svc = stocked_service();
  Invoice invoice =
      invoice_test::invoice_for(invoice_test::SPANISH_NIF, "A",
                                {stock_line("T1", 1), stock_line("Z1", 1), stock_line("T1", 1)});
  const auto result = svc->create_invoice(invoice, models::SystemInfo{});
  ASSERT_TRUE(result.success);
  EXPECT_TRUE(logged("Stock decrement skipped (invoice still saved): disk full"));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(on_hand("T1"), 1);
  EXPECT_EQ(on_hand("Z1"), 1);
  EXPECT_EQ(movements().size(), 1u);
}

TEST_F(StockServiceTest, LinesFindTheirProductByCodeElseByExactName) {
  Invoice invoice;
  invoice.items = {stock_line("NOPE", 1, "Tomate pera"),
                   stock_line("", 1, "Albarán ALB-2024-0000007 (05/03/2024):  Zumo "),
                   stock_line("", 1, "tomate pera"), stock_line("", 1, "")};
  EXPECT_EQ(stock_->apply_invoice(invoice, "F-9"),
            json({{{"code", "T1"}, {"ok", true}, {"balance_after", 1}},
                  {{"code", "Z1"}, {"ok", true}, {"balance_after", 0}}}));
  const struct {
    std::string text, stripped;
  } prefixes[] = {{"Albarán ALB-1 (05/03/2024): Tomate pera", "Tomate pera"},
                  {"Albaran 7: x", "x"},
                  {"albarán ALB-1 (05/03/2024): Tomate", "albarán ALB-1 (05/03/2024): Tomate"},
                  {"Albarán : x", "Albarán : x"},
                  {"  Tomate  ", "Tomate"}};
  for (const auto& c : prefixes)
    EXPECT_EQ(StockService::strip_sales_note_prefix(c.text), c.stripped);
}

TEST_F(StockServiceTest, ManualCorrectionsTheLogAndTheLowTest) {
  EXPECT_EQ(stock_->manual_adjust("T1", -3, "rotura"), json({{"ok", true}, {"balance_after", -1}}));
  EXPECT_EQ(stock_->manual_adjust("T1", 0), json({{"ok", true}, {"balance_after", -1}}));
  EXPECT_EQ(stock_->manual_adjust("NOPE", 1),
            json({{"ok", false}, {"reason", "product_not_found"}}));
  EXPECT_EQ(movements(), json({{"T1", -3, "manual:rotura", "manual", "", -1},
                               {"T1", 0, "manual", "manual", "", -1}}));
  EXPECT_EQ(stock_->get_movements("T1")[0]["reason"], "manual");
  for (int i = 0; i < 205; ++i) stock_->adjust("Z1", 1, "r", "t", std::to_string(i));
  const json log = stock_->get_movements("Z1");
  EXPECT_EQ(log.size(), 200u);
  EXPECT_EQ(log[0]["source_id"], "204");
  EXPECT_TRUE(stock_->is_low("T1"));
  EXPECT_FALSE(stock_->is_low("U1"));
  EXPECT_FALSE(stock_->is_low("Z1"));
  EXPECT_FALSE(stock_->is_low("NOPE"));
  sql("UPDATE products SET stock_quantity = 0, low_stock_threshold = 0 WHERE code = 'Z1'");
  EXPECT_TRUE(stock_->is_low("Z1"));
}

}  // namespace
}  // namespace qv::services
