#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "services/sales/budget_test_fixture.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services::budget_test {
namespace {

class BudgetConversionTest : public BudgetTest {
 protected:
  InvoiceIdAnswer convert(int64_t id, const std::string& mode, std::optional<double> pct = {},
                          std::optional<double> amount = {}, const std::string& type = "F1") {
    return service_->convert_to_invoice(id, mode, type, pct, amount, spanish_issuer());
  }
  // Description, unit price and VAT rate of each line of the stored invoice.
  static std::vector<std::tuple<std::string, double, double>> lines_of(const json& invoice) {
    std::vector<std::tuple<std::string, double, double>> out;
    for (const json& item : invoice["items"]) {
      out.emplace_back(item["description"].get<std::string>(), item["unit_price"].get<double>(),
                       item["vat_rate"].get<double>());
    }
    return out;
  }
};

TEST_F(BudgetConversionTest, DepositThenFinalInvoiceAddUpToTheBudget) {
  const int64_t id = store_budget(budget_of());
  const InvoiceIdAnswer initial = convert(id, "initial", 30.0);
  ASSERT_TRUE(initial.invoice_id) << initial.message;
  const json deposit = invoice_row(*initial.invoice_id);
  EXPECT_EQ(lines_of(deposit), (std::vector<std::tuple<std::string, double, double>>{
                                   {"Señal presupuesto 0000012 (30%)", 300.0, 21.0}}));
  EXPECT_EQ(deposit["description"], "Pago inicial presupuesto 0000012");
  EXPECT_DOUBLE_EQ(deposit["total_amount"].get<double>(), 318.0);
  EXPECT_EQ(deposit["invoice_series"], "F1-" + std::to_string(utils::now_local().year));
  EXPECT_EQ(service_->get_budget(id)->status, "initial_sent");

  const InvoiceIdAnswer final_ = convert(id, "final");
  ASSERT_TRUE(final_.invoice_id) << final_.message;
  const json last = invoice_row(*final_.invoice_id);
  EXPECT_EQ(lines_of(last),
            (std::vector<std::tuple<std::string, double, double>>{
                {"Servicio", 1000.0, 21.0}, {"Descuento señal (factura inicial)", -300.0, 21.0}}));
  EXPECT_DOUBLE_EQ(last["subtotal"].get<double>(), 700.0);
  EXPECT_DOUBLE_EQ(last["total_amount"].get<double>(), 742.0);
  EXPECT_EQ(last["description"], "Factura final presupuesto 0000012");

  const models::Budget after = *service_->get_budget(id);
  EXPECT_EQ(after.status, "final_sent");
  EXPECT_EQ(after.initial_invoice_id, initial.invoice_id);
  EXPECT_EQ(after.final_invoice_id, final_.invoice_id);
}

TEST_F(BudgetConversionTest, DepositLinesAcrossRatesAndFixedAmounts) {
  // 500 at 21 % and 500 at 10 %, no withholding: total 1155.00.
  const auto two_rates = [] { return budget_of({line(500.0, 21.0), line(500.0, 10.0)}, 0.0); };
  struct Case {
    std::optional<double> pct, amount;
    std::string description;
    double base, vat;
  };
  const Case cases[] = {
      {30.0, std::nullopt, "Señal presupuesto 0000012 (30%)", 300.0, 15.5},
      {std::nullopt, 100.0, "Señal presupuesto 0000012 (9%)", 86.58, 15.5},  // 8.658 %
      {0.0, 50.0, "Señal presupuesto 0000012 (4%)", 43.29, 15.5},            // the amount
      {30.0, 50.0, "Señal presupuesto 0000012 (30%)", 300.0, 15.5},          // the percentage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    models::Budget budget = two_rates();
    budget.budget_number = "0000012";
    budget.series = "S" + std::to_string(&c - cases);
    const int64_t id = store_budget(budget);
    const InvoiceIdAnswer made = convert(id, "initial", c.pct, c.amount);
    ASSERT_TRUE(made.invoice_id) << made.message;
    EXPECT_EQ(
        lines_of(invoice_row(*made.invoice_id)),
        (std::vector<std::tuple<std::string, double, double>>{{c.description, c.base, c.vat}}));
  }
}

TEST_F(BudgetConversionTest, FullConversionOfAProformaAndFinalWithoutDeduction) {
  models::Budget proforma = budget_of();
  proforma.doc_kind = "proforma";
  proforma.payment_method = "  04 domiciliación";
  const int64_t id = store_budget(proforma);
  const InvoiceIdAnswer full = convert(id, "full");
  ASSERT_TRUE(full.invoice_id) << full.message;
  const json invoice = invoice_row(*full.invoice_id);
  EXPECT_EQ(invoice["description"], "Factura de proforma 0000012");
  EXPECT_EQ(invoice["payment_type"], "04");
  EXPECT_DOUBLE_EQ(invoice["irpf_rate"].get<double>(), 15.0);
  EXPECT_EQ(service_->get_budget(id)->status, "converted");

  const auto sql = [&](const std::string& statement, int64_t row) {
    store_->with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, {row}); });
  };
  // A final invoice whose deposit invoice is gone, or holds no base, carries no deduction.
  sql("UPDATE budgets SET initial_invoice_id = 999999 WHERE id = ?", id);
  InvoiceIdAnswer final_ = convert(id, "final");
  ASSERT_TRUE(final_.invoice_id) << final_.message;
  EXPECT_EQ(invoice_row(*final_.invoice_id)["items"].size(), 1u);

  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.subtotal', 0) WHERE id = ?",
      *full.invoice_id);
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE budgets SET initial_invoice_id = ? WHERE id = ?", {*full.invoice_id, id});
  });
  final_ = convert(id, "final");
  ASSERT_TRUE(final_.invoice_id) << final_.message;
  EXPECT_EQ(invoice_row(*final_.invoice_id)["items"].size(), 1u);
}

TEST_F(BudgetConversionTest, RefusalsWriteNothing) {
  const int64_t id = store_budget(budget_of());
  models::Budget zero = budget_of({line(0.0)}, 0.0, "0000013");
  const int64_t zero_id = store_budget(zero);
  models::Budget no_nif = budget_of({line(10.0)}, 0.0, "0000014");
  no_nif.customer_nif = "";
  const int64_t no_nif_id = store_budget(no_nif);
  models::Budget bad_mail = budget_of({line(10.0)}, 0.0, "0000015");
  bad_mail.customer_email = "not an address";
  const int64_t bad_mail_id = store_budget(bad_mail);

  struct Case {
    int64_t id;
    std::string mode;
    std::optional<double> pct, amount;
    std::string message;
  };
  const Case cases[] = {
      {id + 1000, "full", {}, {}, "Budget not found"},
      {no_nif_id,
       "full",
       {},
       {},
       "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 (ticket)."},
      {bad_mail_id, "full", {}, {}, "Customer email 'not an address' is not valid."},
      {id, "FULL", {}, {}, "Unknown mode: FULL"},
      {id, "initial", 100.0, {}, "Deposit cannot be >= total; use 'full' instead"},
      {id, "initial", {}, 1060.0, "Deposit cannot be >= total; use 'full' instead"},
      {id, "initial", 0.0, -5.0, "Provide deposit_pct or deposit_amount"},
      {id, "initial", {}, {}, "Provide deposit_pct or deposit_amount"},
      {zero_id, "initial", 30.0, {}, "Budget has no billable amount"},
      {id,
       "final",
       {},
       {},
       "No initial invoice recorded; use mode='full' or create an initial invoice first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const InvoiceIdAnswer answer = convert(c.id, c.mode, c.pct, c.amount);
    EXPECT_FALSE(answer.invoice_id);
    EXPECT_EQ(answer.message, c.message);
  }
  // Without any issuer, or without an invoice service.
  EXPECT_EQ(service_->convert_to_invoice(id, "full").message, "issuer_required");
  BudgetService without(store_, documents_);
  EXPECT_EQ(without.convert_to_invoice(id, "full", "F1", {}, {}, spanish_issuer()).message,
            "Invoice service not configured");
  EXPECT_TRUE(rendered_->empty());
  EXPECT_EQ(service_->get_budget(id)->status, "draft");

  // A budget of zero base still converts whole.
  EXPECT_TRUE(convert(zero_id, "full").invoice_id);
}

TEST_F(BudgetConversionTest, ACardPaymentIsPrepaidOnceAcrossTheInvoices) {
  service_->set_collection_service(collections_);
  const int64_t deposit_then_final = store_budget(budget_of());
  const int64_t whole = store_budget(budget_of({line(1000.0)}, 15.0, "0000099"));
  collections_->paid(deposit_then_final, 318.0);
  collections_->paid(whole, 318.0);

  ASSERT_TRUE(convert(deposit_then_final, "initial", 30.0).invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 318.0);
  ASSERT_TRUE(convert(deposit_then_final, "final").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 0.0);

  ASSERT_TRUE(convert(whole, "full").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 318.0);
  EXPECT_EQ(collections_->applied(), 3);

  // The prepaid part never exceeds the invoice; a failing ledger prepays nothing and the
  // conversion still succeeds.
  const int64_t small = store_budget(budget_of({line(100.0)}, 0.0, "0000100"));
  collections_->paid(small, 318.0);
  EXPECT_DOUBLE_EQ(service_->unbilled_deposit(small, 200.0), 200.0);
  collections_->fail(true);
  EXPECT_DOUBLE_EQ(service_->unbilled_deposit(small, 200.0), 0.0);
  ASSERT_TRUE(convert(small, "full").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 0.0);
}

TEST_F(BudgetConversionTest, ConvertedAndHandTypedInvoicesShareOneGapFreeSeries) {
  constexpr int PER_THREAD = 4;
  std::vector<int64_t> budgets;
  for (int i = 0; i < 2 * PER_THREAD; ++i) {
    budgets.push_back(store_budget(budget_of({line(100.0 + i)}, 0.0, std::to_string(100 + i))));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        if (!convert(budgets[t * PER_THREAD + i], "full").invoice_id) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const StorageService::NextNumber next = store_->get_next_invoice_number();
        models::Issuer issuer = models::Issuer::from_dict(spanish_issuer());
        models::Invoice typed(
            models::InvoiceFields{.invoice_number = next.number,
                                  .invoice_series = next.series,
                                  .issuer = issuer,
                                  .recipient = models::Recipient(models::RecipientFields{
                                      .name = "Otro", .address = "Calle", .nif = CUSTOMER_NIF}),
                                  .items = {line(50.0)}});
        if (!invoices_->create_invoice(typed, models::SystemInfo{}).success) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<int> numbers;
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    for (const json& row : conn.execute("SELECT invoice_number FROM invoices").rows) {
      numbers.insert(std::stoi(row[0].get<std::string>()));
    }
  });
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(4 * PER_THREAD));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 4 * PER_THREAD);
  EXPECT_TRUE(invoices_->verify_chain_integrity(ISSUER_NIF));
}

}  // namespace
}  // namespace qv::services::budget_test
