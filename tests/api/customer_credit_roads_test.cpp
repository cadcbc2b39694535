// The customer's credit on every road that shows what a customer owes: a quote of 1,210.00 paid
// 605.00 by card and converted in full, its invoice standing (the control) or annulled (the money
// stays on the quote as the credit), or annulled and the annulment refused by the agency (the
// money goes back on the invoice as the answer is stored). The payment ledger, the dashboard's
// receivables, the customer's record and the books' 430 and 438 say the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/budget_card_payments.h"
#include "services/store/storage_service.h"

namespace qv::api {
namespace {

struct Case {
  const char* name;
  bool annul;
  bool refused;
  double owed;
  double credit;
};

class CustomerCreditRoads : public BudgetCardPayments, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    BudgetCardPayments::SetUp();
    ASSERT_EQ(call("set_active_issuer", {"B12345674"})["ok"], true);
    const json book = call("activate_ledger", {{{"start_date", "2024-01-01"}}, ""});
    ASSERT_EQ(book["ok"], true) << book;
    for (const auto& [name, nif] : {std::pair{"Cliente Peñalara", NOTE_CUSTOMER_NIF},
                                    std::pair{"Otro Cliente", "87654321X"}}) {
      const json saved = call("save_customer", {{{"name", name}, {"nif", nif}}});
      ASSERT_EQ(saved["ok"], true) << saved;
    }
  }

  // The books' balance of `account` with its customers' subaccounts (only the quote's customer
  // has entries), debit less credit.
  json books(const char* account) {
    return call("get_ledger_account", {{{"account", account}}})["closing"];
  }

  json customer_row(const std::string& nif) {
    const json customers = call("get_all_customers");
    for (const json& row : customers["rows"]) {
      if (row["key"] == nif) return row;
    }
    return json();
  }
};

TEST_P(CustomerCreditRoads, EveryRoadShowsTheCreditAQuoteHoldsAgainstWhatItsCustomerOwes) {
  const Case& c = GetParam();
  {
    const int64_t quote = budget();
    pay_half(quote, "pi_credit");
    const json converted = call("convert_budget_to_invoice", {quote, "full"});
    ASSERT_EQ(converted["ok"], true) << converted;
    if (c.annul) {
      ASSERT_EQ(call("annul_invoice", {converted["invoice_id"]})["ok"], true);
    }
    if (c.refused) {
      const int64_t annulment = std::stoll(sql("SELECT MAX(id) FROM invoices"));
      ASSERT_EQ(api->storage_service().update_aeat_statuses(
                    {{annulment, "Incorrecto", std::nullopt, std::nullopt}}),
                1);
    }

    double ledger_net = 0.0;
    double ledger_credit = 0.0;
    const json ledger = call("get_payment_ledger", {json::object()});
    for (const json& row : ledger["rows"]) {
      if (row["counterparty_nif"] != NOTE_CUSTOMER_NIF) continue;
      ledger_net += row["outstanding"].get<double>();
      if (row["source_type"] == "budget") ledger_credit -= row["outstanding"].get<double>();
    }
    EXPECT_DOUBLE_EQ(ledger_net, c.owed - c.credit);
    EXPECT_DOUBLE_EQ(ledger_credit, c.credit);

    const json receivables = call("get_dashboard_charts", {"month", ""})["receivables"];
    EXPECT_EQ(receivables["total"], c.owed) << receivables;
    EXPECT_EQ(receivables["credit"], c.credit) << receivables;
    EXPECT_EQ(receivables["net"], c.owed - c.credit) << receivables;

    EXPECT_EQ(customer_row(NOTE_CUSTOMER_NIF)["credit"], c.credit);
    EXPECT_EQ(call("load_customer", {"Cliente Peñalara"})["credit"], c.credit);
    // Another customer is credited nothing.
    EXPECT_EQ(customer_row("87654321X")["credit"], 0.0);

    EXPECT_EQ(books("430"), c.owed);
    EXPECT_EQ(books("438"), -c.credit);
    EXPECT_EQ(call("ledger_integrity_check")["passed"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomerCreditRoads,
    ::testing::Values(Case{"InvoiceStands", false, false, 605.0, 0.0},
                      // The card money none of the quote's invoices takes: the customer's credit.
                      Case{"InvoiceAnnulled", true, false, 0.0, 605.0},
                      Case{"AnnulmentRefused", true, true, 605.0, 0.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::api
