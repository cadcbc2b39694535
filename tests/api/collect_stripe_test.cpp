// The invoice Stripe members through the dispatcher against the Stripe stand-in: a paid link
// recorded once, mirrored invoices never reaching Stripe, Stripe down or refusing, and ids the
// bridge cannot read.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/collect_fixture.h"
#include "api/secret_scan.h"
#include "config/secure_config.h"
#include "services/store/collections_storage.h"
#include "support/stripe_stand_in.h"

namespace qv::api {
namespace {

using qv::testing::StripeReply;
using qv::testing::StripeStandIn;

const std::string ISSUER = "B12345678";
// The sk_test_ prefix is Stripe's mark for test keys, and the link answer reports it as test_mode.
const std::string KEY = "sk_test_51CollectBridgeKey" + std::string(16, 'k') + "Zq9";

// Members that take an invoice id as their first argument. The tests for mirrored invoices and for
// unreadable ids loop over this list, so a new member of that kind gets both checks by being added
// here.
const char* const INVOICE_MEMBERS[] = {
    "create_invoice_payment_link",  "check_invoice_payment", "cancel_invoice_payment_link",
    "record_invoice_stripe_refund", "charge_invoice_debit",  "check_invoice_debit"};

class CollectStripe : public CollectBridge {
 protected:
  void SetUp() override {
    CollectBridge::SetUp();
    trail = std::make_unique<testing::LogTrail>(root() / "trail.log");
    stand_in = std::make_unique<StripeStandIn>(root());
    stand_in->accept_key(KEY);
    ASSERT_TRUE(api->secure_config().set_issuer_stripe_key(ISSUER, KEY));
    api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
  }
  void TearDown() override {
    stand_in.reset();
    CollectBridge::TearDown();
  }
  // Keeps the text of each answer, so that a test can end by searching them together with the log
  // for the key. Answers fetched with plain call() are not part of that search.
  json call_kept(const std::string& method, const json& args) {
    json answer = call(method, args);
    answers += answer.dump() + "\n";
    return answer;
  }
  std::string payment_rows() { return sqlite3("SELECT COUNT(*) FROM payments"); }

  std::unique_ptr<testing::LogTrail> trail;
  std::unique_ptr<StripeStandIn> stand_in;
  std::string answers;
};

TEST_F(CollectStripe, APaidLinkCheckedTwiceIsOneLedgerRow) {
  const int64_t id = invoice();
  const json made = call_kept("create_invoice_payment_link", {id});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["status"], "open");
  EXPECT_EQ(made["stripe"]["configured"], true);
  EXPECT_EQ(made["stripe"]["test_mode"], true);
  const std::string link = made["stripe"]["link_id"];
  // The link exists but nobody has paid through it: with no checkout session at Stripe the answer
  // is unpaid, not an error.
  EXPECT_EQ(call_kept("check_invoice_payment", {id})["status"], "unpaid");

  // The payment is simulated as a session of the link. Stripe counts amounts in cents, so 10000 is
  // 100.00 euros.
  stand_in->add_session(link, {{"id", "cs_1"},
                               {"payment_status", "paid"},
                               {"amount_total", 10000},
                               {"created", 1767225600},
                               {"payment_intent", "pi_1"}});
  // Numeric text is the same id.
  const json paid = call_kept("check_invoice_payment", {std::to_string(id)});
  EXPECT_EQ(paid["ok"], true) << paid;
  EXPECT_EQ(paid["status"], "paid");
  EXPECT_EQ(paid["duplicate"], false);
  EXPECT_EQ(python_json(paid)["stripe"]["status"], "paid");
  // The check that records the payment answers duplicate as false. A later one finds the invoice
  // already paid and leaves the key out, and the ledger still holds one row.
  const json again = call_kept("check_invoice_payment", {id});
  EXPECT_EQ(again["status"], "paid");
  EXPECT_FALSE(again.contains("duplicate")) << again;
  EXPECT_EQ(payment_rows(), "1");
  // The row carries Stripe's payment intent as its reference, which ties it to the payment at
  // Stripe.
  EXPECT_EQ(sqlite3("SELECT reference FROM payments"), "pi_1");

  // Nothing was refunded at Stripe: nothing to write back.
  EXPECT_EQ(call_kept("record_invoice_stripe_refund", {id}),
            json({{"ok", false}, {"reason", "not_refunded"}}));
  testing::expect_no_secrets({answers, trail->text()}, {KEY});
}

TEST_F(CollectStripe, MirroredInvoicesNeverReachStripe) {
  const int64_t id = invoice();
  // Turns the invoice into one that came from another device and store, by changing its row
  // directly.
  store().with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE invoices SET origin_device_id = 'device-b', store_id = 'T2' WHERE id = ?",
                 {id});
  });
  for (const char* member : INVOICE_MEMBERS) {
    // The id goes in as a number and as text, since a guard that knew just one form would let the
    // other through to Stripe.
    for (const json& sent : {json(id), json(std::to_string(id))}) {
      EXPECT_EQ(unworded(call(member, {sent})), json({{"ok", false}, {"reason", "mirrored"}}))
          << member << " " << sent;
    }
  }
  // The key and the endpoint are both set up, so a request would have been counted here. The
  // refusal therefore comes before any contact with Stripe.
  EXPECT_EQ(stand_in->request_count(), 0u);
  EXPECT_EQ(payment_rows(), "0");
}

TEST_F(CollectStripe, StripeDownOrRefusingBecomesAnAnswer) {
  const int64_t id = invoice();
  api->set_stripe_endpoint(StripeStandIn::unreachable_base(), stand_in->ca_bundle().string());
  EXPECT_EQ(call_kept("create_invoice_payment_link", {id}),
            json({{"ok", false}, {"reason", "stripe_offline"}}));
  // The failed creation leaves no link state on the invoice, so the next attempt starts afresh.
  EXPECT_EQ(services::InvoiceStripeStorage(store()).get(id)["status"], "");

  api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
  // Stripe answers here but refuses. Its own message is passed on to the page, whereas an
  // unreachable Stripe gives a reason with no message.
  stand_in->script("/payment_links", {.status = 400,
                                      .body = R"({"error":{"type":"invalid_request_error",)"
                                              R"("message":"Payment Links are not enabled."}})"});
  EXPECT_EQ(call_kept("create_invoice_payment_link", {id}),
            json({{"ok", false},
                  {"reason", "stripe_error"},
                  {"message", "Payment Links are not enabled."}}));
  // Neither failure is logged as one of the bridge's.
  EXPECT_EQ(trail->text().find("create_invoice_payment_link failed"), std::string::npos);
  testing::expect_no_secrets({answers, trail->text()}, {KEY});
}

TEST_F(CollectStripe, IdsThatAreNoNumberAnswerTheErrorAndWriteNothing) {
  // A stored invoice makes the test stricter: an id cut down from 1.5 could otherwise reach a real
  // row without being noticed.
  invoice();
  for (const char* member : INVOICE_MEMBERS) {
    for (const json& sent :
         {json("abc"), json(nullptr), json::array(), json::object(), json(1.5)}) {
      const json answer = call(member, {sent});
      EXPECT_EQ(answer["ok"], false) << member << " " << sent;
      // These members answer a bare error, while the SEPA members add the reason "exception".
      EXPECT_FALSE(answer.contains("reason")) << member << " " << answer;
      EXPECT_TRUE(answer["error"].is_string()) << member << " " << answer;
    }
    EXPECT_NE(trail->text().find(std::string(member) + " failed"), std::string::npos) << member;
  }
  EXPECT_EQ(stand_in->request_count(), 0u);
  EXPECT_EQ(payment_rows(), "0");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM stripe_debits"), "0");
}

TEST_F(CollectStripe, DebitsAreChargedOnlyForDirectDebitInvoicesAndListed) {
  const int64_t transfer = invoice();
  // An invoice made with the fixture's defaults is not paid by direct debit, so the charge is
  // refused before Stripe is asked, as the request count at the end confirms.
  EXPECT_EQ(call("charge_invoice_debit", {transfer}),
            json({{"ok", false}, {"reason", "not_direct_debit"}}));
  EXPECT_EQ(call("check_invoice_debit", {transfer}), json({{"ok", false}, {"reason", "no_debit"}}));
  EXPECT_EQ(call("get_stripe_debits"), json({{"ok", true}, {"debits", json::array()}}));
  // Nulls stand for filters left out and give the same list as no arguments at all.
  EXPECT_EQ(call("get_stripe_debits", {nullptr, nullptr}),
            json({{"ok", true}, {"debits", json::array()}}));
  EXPECT_EQ(stand_in->request_count(), 0u);
}

}  // namespace
}  // namespace qv::api
