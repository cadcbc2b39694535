#include "services/catalogue/stock_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"
#include "support/kill_on_file_event.h"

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

TEST_F(StockServiceTest, AFailedStepMovesNothingAndAStartFinishesItOnce) {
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
  EXPECT_EQ(on_hand("T1"), 2);
  EXPECT_EQ(on_hand("Z1"), 1);
  EXPECT_TRUE(movements().empty());
  EXPECT_EQ(store_->pending_stock_invoices(), std::vector<int64_t>{*invoice.db_id});

  // While the fault lasts a start leaves the step pending; once it is gone a start finishes it,
  // and the next one, like the step asked again, moves nothing.
  EXPECT_EQ(stock_->finish_pending_invoices(), 0);
  sql("DROP TRIGGER fail_z");
  EXPECT_EQ(stock_->finish_pending_invoices(), 1);
  EXPECT_EQ(stock_->finish_pending_invoices(), 0);
  EXPECT_EQ(stock_->apply_invoice(invoice, "A-000001"), json::array());
  EXPECT_EQ(on_hand("T1"), 0);
  EXPECT_EQ(on_hand("Z1"), 0);
  EXPECT_EQ(movements(), json({{"T1", -1, "invoice", "invoice", "A-000001", 1},
                               {"Z1", -1, "invoice", "invoice", "A-000001", 0},
                               {"T1", -1, "invoice", "invoice", "A-000001", 0}}));

  // An invoice issued without the step owes none.
  Invoice grouped =
      invoice_test::invoice_for(invoice_test::SPANISH_NIF, "A", {stock_line("T1", 1)});
  ASSERT_TRUE(svc->create_invoice(grouped, models::SystemInfo{}, "es", false, true, false).success);
  EXPECT_TRUE(store_->pending_stock_invoices().empty());
}

// A process killed at any point of a 300-line invoice's stock step leaves either all of its
// movements or none, and the next start finishes the step: every round takes its quantity out
// of every product exactly once.
TEST_F(StockServiceTest, AKillDuringTheStockStepOfALongInvoiceLosesAndDoublesNothing) {
  constexpr int LINES = 300;
  constexpr int ROUNDS = 8;
  std::vector<InvoiceItem> items;
  for (int i = 0; i < LINES; ++i) {
    const std::string code = "K" + std::to_string(i);
    sql("INSERT INTO products (code, name, price, stock_enabled, stock_quantity) VALUES (?, ?, 1, "
        "1, 10000)",
        {code, "Kit " + code});
    items.push_back(stock_line(code, 1 + i % 7));
  }
  int killed_midway = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Invoice invoice = invoice_test::invoice_for(invoice_test::SPANISH_NIF, "K", items);
    invoice.invoice_number = std::to_string(round + 1);
    invoice.db_id =
        store_->save_invoice(invoice, "hash-" + std::to_string(round), "", "", "", "", "", true);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      const char byte = 1;
      if (::write(pipe_fds[1], &byte, 1) != 1) ::_exit(2);
      stock_->finish_pending_invoices();
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::close(pipe_fds[0]);
    // Later rounds kill later: the parent reads the database a growing number of times first.
    for (int i = 0; i < round * 300; ++i) store_->pending_stock_invoices();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killed_midway;
    const std::size_t moved = movements().size();
    EXPECT_TRUE(moved == static_cast<std::size_t>(round * LINES) ||
                moved == static_cast<std::size_t>((round + 1) * LINES))
        << "round " << round << ": " << moved;

    stock_->finish_pending_invoices();  // the start after the kill
    EXPECT_TRUE(store_->pending_stock_invoices().empty());
    ASSERT_EQ(movements().size(), static_cast<std::size_t>((round + 1) * LINES)) << round;
    for (int i = 0; i < LINES; i += 37) {
      EXPECT_EQ(on_hand("K" + std::to_string(i)), 10000 - (round + 1) * (1 + i % 7)) << i;
    }
  }
  EXPECT_GT(killed_midway, 0);
}

// Processes killed while they issue 300-line invoices, each followed by a start: every invoice
// that was issued moves the stock of each of its lines exactly once.
TEST_F(StockServiceTest, AKillDuringIssuingLeavesNoIssuedInvoiceWithoutItsStock) {
  constexpr int LINES = 300;
  std::vector<InvoiceItem> items;
  for (int i = 0; i < LINES; ++i) {
    const std::string code = "K" + std::to_string(i);
    sql("INSERT INTO products (code, name, price, stock_enabled, stock_quantity) VALUES (?, ?, 1, "
        "1, 10000)",
        {code, "Kit " + code});
    items.push_back(stock_line(code, 1));
  }
  const std::filesystem::path folder = std::filesystem::path(store_->db_path()).parent_path();
  const auto wal = [](const std::string& name) { return name == "invoices.db-wal"; };
  int killed = 0;
  for (const int nth : {1, 3, 8, 12, 16, 20, 25, 30, 45, 60}) {
    killed += qv::testing::run_until(
        {folder}, {"write " + std::to_string(nth), IN_MODIFY, wal, nth}, [&] {
          auto svc = stocked_service();
          for (int i = 0; i < 5; ++i) {
            Invoice invoice = invoice_test::invoice_for(invoice_test::SPANISH_NIF, "K", items);
            svc->create_invoice(invoice, models::SystemInfo{}, "es", false, false);
          }
        });
    stock_->finish_pending_invoices();  // the start
    utils::sqlite::Connection conn = store_->get_connection();
    const int64_t issued =
        conn.query_value("SELECT COUNT(*) FROM invoices WHERE invoice_series = 'K'").get<int64_t>();
    for (const json& r :
         conn.execute("SELECT full_invoice_number, (SELECT COUNT(*) FROM "
                      "stock_movements m WHERE m.source_id = i.full_invoice_number) "
                      "FROM invoices i WHERE invoice_series = 'K'")
             .rows) {
      EXPECT_EQ(r[1], LINES) << "kill at " << nth << ": " << r[0];
    }
    for (int i = 0; i < LINES; i += 61) {
      EXPECT_EQ(on_hand("K" + std::to_string(i)), 10000 - issued) << nth;
    }
  }
  EXPECT_GT(killed, 0);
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
