// A quote's card payment, taken on its Stripe link and checked through the bridge, reaches the
// invoices the quote becomes: printed as the deposit received, recorded once in the payment
// ledger and left out of what each invoice still owes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/sales_notes_bridge.h"
#include "config/secure_config.h"
#include "support/pdf_tools.h"
#include "support/stripe_stand_in.h"
#include "utils/money.h"

namespace qv::api {
namespace {

const std::string KEY = "sk_test_" + std::string(20, 'd') + "Dp4W";

class BudgetDeposits : public NotesBridge {
 protected:
  void SetUp() override {
    NotesBridge::SetUp();
    stand_in = std::make_unique<qv::testing::StripeStandIn>(root());
    stand_in->accept_key(KEY);
    api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
    ASSERT_TRUE(api->secure_config().set_issuer_stripe_key("B12345674", KEY));
  }
  void TearDown() override {
    stand_in.reset();
    NotesBridge::TearDown();
  }

  // Half the quote paid on a new link at Stripe, then the payment checked as the screen does.
  void pay_half(int64_t quote, const std::string& intent) {
    const json made = call("create_budget_payment_link", {quote, 50});
    ASSERT_EQ(made["ok"], true) << made;
    const double amount = made["budget"]["stripe_link_amount"];
    stand_in->add_session(made["budget"]["stripe_link_id"],
                          {{"id", "cs_" + intent},
                           {"payment_status", "paid"},
                           {"amount_total", std::lround(amount * 100)},
                           {"created", 1767225600},
                           {"payment_intent", intent}});
    const json paid = call("check_budget_payment", {quote});
    ASSERT_EQ(paid["status"], "paid") << paid;
  }
  // The invoice's ledger rows as "amount|method|reference" lines.
  static std::string ledger_rows(int64_t invoice_id) {
    return sql(
        "SELECT printf('%.2f', amount), method, reference FROM payments "
        "WHERE source_type = 'invoice' AND source_id = " +
        std::to_string(invoice_id) + " ORDER BY id");
  }

  std::unique_ptr<qv::testing::StripeStandIn> stand_in;
};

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
  // None landed on another document.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments"), std::to_string(rows));
}

}  // namespace
}  // namespace qv::api
