// A quote's card payment, taken on its Stripe link and checked through the bridge, reaches the
// invoices the quote becomes: printed as the deposit received, recorded once in the payment
// ledger and left out of what each invoice still owes.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/budget_card_payments.h"
#include "support/pdf_tools.h"
#include "utils/money.h"

namespace qv::api {
namespace {

using BudgetDeposits = BudgetCardPayments;

TEST_F(BudgetDeposits, ACardPaymentIsRecordedOnceAndLeftOutOfWhatTheInvoicesOwe) {
  // A quote of 1000 + 21 % VAT = 1210.00; half of it, 605.00, paid by card.
  struct Step {
    json args;            // after the quote's id
    bool pay_first;       // the card payment is taken just before this conversion
    const char* printed;  // the deposit line of the invoice's PDF, "" for none
    double recorded;      // the ledger row the payment leaves on the invoice in the end, 0: none
    double total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"full",
       {{{"full"}, true, "Anticipo recibido: 605.00 € — Pendiente: 605.00 €", 605.0, 1210.0}}},
      // The deposit invoice takes what it owes, the final one the rest.
      {"deposit, then final",
       {{{"initial", "F1", 30},
         true,
         "Anticipo recibido: 363.00 € — Pendiente: 0.00 €",
         363.0,
         363.0},
        {{"final"}, false, "Anticipo recibido: 242.00 € — Pendiente: 605.00 €", 242.0, 847.0}}},
      // Paid once the deposit invoice is out: recorded on it by the check, the rest on the final.
      {"paid between deposit and final",
       {{{"initial", "F1", 30}, false, "", 363.0, 363.0},
        {{"final"}, true, "Anticipo recibido: 242.00 € — Pendiente: 605.00 €", 242.0, 847.0}}},
      {"never paid", {{{"full"}, false, "", 0.0, 1210.0}}},
  };
  int rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t quote = budget();
    const std::string intent = "pi_" + std::to_string(quote);
    std::vector<int64_t> invoices;
    for (const Step& step : c.steps) {
      if (step.pay_first) pay_half(quote, intent);
      json args = step.args;
      args.insert(args.begin(), quote);
      const json converted = call("convert_budget_to_invoice", args);
      ASSERT_EQ(converted["ok"], true) << converted;
      invoices.push_back(converted["invoice_id"]);
      const std::string text =
          qv::testing::pdf_text(call("get_invoice_detail", {invoices.back()})["pdf_path"]);
      if (*step.printed) {
        EXPECT_NE(text.find(step.printed), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("Anticipo recibido"), std::string::npos) << text;
      }
    }
    const bool paid =
        std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.pay_first; });
    // A second conversion and a repeated check write nothing more.
    EXPECT_EQ(call("convert_budget_to_invoice", {quote, "full"})["ok"], false);
    if (paid) {
      EXPECT_EQ(call("check_budget_payment", {quote})["status"], "paid");
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.recorded > 0) ++rows;
      const json detail = call("get_invoice_detail", {invoices[i]});
      EXPECT_EQ(detail["paid"], step.recorded) << i;
      EXPECT_EQ(detail["outstanding"], step.total - step.recorded) << i;
      EXPECT_EQ(ledger_rows(invoices[i]),
                step.recorded > 0 ? utils::format_2dp(step.recorded) + "|stripe|" + intent : "")
          << i;
    }
  }
  // None landed on another document, and the quotes hold none of it once invoiced.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE source_type = 'invoice'"),
            std::to_string(rows));
  EXPECT_EQ(sql("SELECT printf('%.2f', COALESCE(SUM(amount), 0)) FROM payments WHERE source_type "
                "= 'budget'"),
            "0.00");
}

}  // namespace
}  // namespace qv::api
