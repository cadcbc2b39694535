// What the bridge tests of a quote's card payment share: a Stripe stand-in that knows the
// issuer's key, a payment of half the quote taken on a new link, and the invoice's ledger rows.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/sales_notes_bridge.h"
#include "config/secure_config.h"
#include "support/stripe_stand_in.h"

namespace qv::api {

class BudgetCardPayments : public NotesBridge {
 protected:
  void SetUp() override {
    NotesBridge::SetUp();
    stand_in = std::make_unique<qv::testing::StripeStandIn>(root());
    stand_in->accept_key(key());
    api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
    ASSERT_TRUE(api->secure_config().set_issuer_stripe_key("B12345674", key()));
  }
  void TearDown() override {
    stand_in.reset();
    NotesBridge::TearDown();
  }
  static std::string key() { return "sk_test_" + std::string(20, 'd') + "Dp4W"; }

  // Half the quote paid on a new link at Stripe, not yet checked.
  void take_half(int64_t quote, const std::string& intent) {
    const json made = call("create_budget_payment_link", {quote, 50});
    ASSERT_EQ(made["ok"], true) << made;
    const double amount = made["budget"]["stripe_link_amount"];
    stand_in->add_session(made["budget"]["stripe_link_id"],
                          {{"id", "cs_" + intent},
                           {"payment_status", "paid"},
                           {"amount_total", std::lround(amount * 100)},
                           {"created", 1767225600},
                           {"payment_intent", intent}});
  }
  // The same, then the payment checked as the screen does.
  void pay_half(int64_t quote, const std::string& intent) {
    take_half(quote, intent);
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

}  // namespace qv::api
