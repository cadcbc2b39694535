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
        "SELECT source_id || ':' || printf('%.2f', amount) FROM payments WHERE source_type = "
        "'invoice' AND "
        "reference = '" +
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

// Annulments through the bridge move the payment on: the deposit's share to the final, the
// final's to the customer's credit, which the payment ledger shows on the quote.
TEST_F(BudgetDepositRoads, AnAnnulledInvoicesShareMovesToWhatStillBillsTheQuote) {
  const int64_t quote = budget();
  pay_half(quote, "pi_back");
  const int64_t deposit = convert(*api, {quote, "initial", "F1", 30});
  ASSERT_EQ(call("annul_invoice", {deposit})["ok"], true);
  EXPECT_EQ(call("get_invoice_detail", {deposit})["outstanding"], 0.0);
  const int64_t final_id = convert(*api, {quote, "final"});
  EXPECT_EQ(call("get_invoice_detail", {final_id})["outstanding"], 605.0);
  EXPECT_EQ(recorded("pi_back"),
            std::to_string(deposit) + ":363.00\n" + std::to_string(final_id) + ":605.00");
  const auto credit = [&] {
    const json rows = call("get_payment_ledger", {json::object()});
    for (const json& row : rows["rows"]) {
      if (row["source_type"] == "budget" && row["source_id"] == quote) return row["outstanding"];
    }
    return json();
  };
  EXPECT_EQ(credit(), json());
  ASSERT_EQ(call("annul_invoice", {final_id})["ok"], true);
  EXPECT_EQ(call("get_invoice_detail", {final_id})["outstanding"], 0.0);
  EXPECT_EQ(credit(), -605.0);
}

}  // namespace
}  // namespace qv::api
