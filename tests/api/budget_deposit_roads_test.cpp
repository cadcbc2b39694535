// A quote's card payment on the roads around its conversions: a deposit invoice annulled after
// the payment was recorded on it, and a second bridge on the same store checking and converting.
// The payment is recorded once in all, each part on a standing invoice of the quote.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "api/budget_card_payments.h"

namespace qv::api {
namespace {

class BudgetDepositRoads : public BudgetCardPayments {
 protected:
  void TearDown() override {
    second.reset();
    BudgetCardPayments::TearDown();
  }

  int64_t convert(AppApi& on, json args) {
    const json converted = on.call("convert_budget_to_invoice", std::move(args));
    EXPECT_EQ(converted["ok"], true) << converted;
    return converted.value("invoice_id", int64_t{0});
  }
  // A second bridge on the same data folder, as a second window of the program opens it.
  AppApi& open_second() {
    second = open_bridge(nullptr, second_host, second_window);
    second->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
    return *second;
  }
  // What the ledger holds of the payment `intent`, by invoice: "id:amount" lines.
  static std::string recorded(const std::string& intent) {
    return sql(
        "SELECT source_id || ':' || printf('%.2f', amount) FROM payments WHERE reference = '" +
        intent + "' ORDER BY id");
  }

  testing::FakeHost second_host;
  std::shared_ptr<testing::FakeWindow> second_window;
  std::unique_ptr<AppApi> second;
};

// Checked and converted through two bridges in turn: each finds what the other recorded.
TEST_F(BudgetDepositRoads, TwoBridgesOnOneStoreRecordThePaymentOnce) {
  const int64_t quote = budget();
  take_half(quote, "pi_two");
  AppApi& other = open_second();
  ASSERT_EQ(other.call("check_budget_payment", {quote})["status"], "paid");
  const int64_t deposit = convert(*api, {quote, "initial", "F1", 30});
  ASSERT_EQ(call("check_budget_payment", {quote})["status"], "paid");
  const int64_t final_id = convert(other, {quote, "final"});
  ASSERT_EQ(other.call("check_budget_payment", {quote})["status"], "paid");
  ASSERT_EQ(call("check_budget_payment", {quote})["status"], "paid");
  EXPECT_EQ(recorded("pi_two"),
            std::to_string(deposit) + ":363.00\n" + std::to_string(final_id) + ":242.00");
  EXPECT_EQ(call("get_invoice_detail", {final_id})["outstanding"], 605.0);
}

// The deposit invoice annulled, or cancelled by a rectificative, once the payment was recorded
// on it: the final bills the whole quote, and what it still owes counts the whole payment.
TEST_F(BudgetDepositRoads, DISABLED_APaymentOnAWithdrawnDepositIsNotLeftThere) {
  // Fails today: the 363.00 recorded on the deposit stays on the withdrawn invoice, and the
  // final of 1210.00 is credited only the 242.00 left (its prepaid amount and its ledger row)
  // and owes 968.00, while the customer paid 605.00 towards the quote and owes 605.00.
  struct Case {
    const char* act;  // the bridge member that withdraws the deposit invoice
    json extra;       // its arguments after the invoice's id
  };
  const Case cases[] = {{"annul_invoice", json::array()},
                        {"create_rectificative", json::array({"R1"})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.act);
    const int64_t quote = budget();
    const std::string intent = std::string("pi_") + c.act;
    const int64_t deposit = convert(*api, {quote, "initial", "F1", 30});
    pay_half(quote, intent);
    ASSERT_EQ(recorded(intent), std::to_string(deposit) + ":363.00");
    json args = c.extra;
    args.insert(args.begin(), deposit);
    const json withdrawn = call(c.act, args);
    ASSERT_TRUE(withdrawn.value("ok", false) || withdrawn.value("success", false)) << withdrawn;
    const int64_t final_id = convert(*api, {quote, "final"});
    const json detail = call("get_invoice_detail", {final_id});
    EXPECT_EQ(detail["total"], 1210.0) << detail;
    EXPECT_EQ(detail["outstanding"], 605.0) << recorded(intent);
  }
}

}  // namespace
}  // namespace qv::api
