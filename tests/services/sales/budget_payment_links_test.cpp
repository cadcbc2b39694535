#include <gtest/gtest.h>

#include <httplib.h>

#include "services/sales/budget_test_fixture.h"
#include "support/stripe_stand_in.h"
#include "utils/clock.h"
#include "utils/timezone.h"

namespace qv::services::budget_test {
namespace {

namespace stripe = stripe_service;

const std::string KEY = "sk_test_budgets";

class BudgetPaymentLinkTest : public BudgetTest {
 protected:
  void SetUp() override {
    // Has to run first: it creates service_ and collections_, which the lines below use.
    BudgetTest::SetUp();
    stand_in_ = std::make_unique<qv::testing::StripeStandIn>(root());
    stand_in_->accept_key(KEY);
    // The endpoint is captured by value, so the factory stored in the service holds no reference
    // to this fixture.
    service_->set_stripe_client_factory([endpoint = stand_in_->endpoint()](const std::string& key) {
      return stripe::StripeClient(key, stripe::DEFAULT_TIMEOUT, endpoint);
    });
    // BudgetTest creates the fake but doesn't hand it to the service. Without this line applied()
    // would stay at 0 and a failing ledger could not be simulated.
    service_->set_collection_service(collections_);
  }

  // A form field of the last request to `path`.
  std::string field_of(const std::string& path, const std::string& name) const {
    const auto requests = stand_in_->requests();
    // Walks from the newest request back, so after a link is replaced the fields read are those of
    // the new link, not the first one.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->path != path) continue;
      httplib::Params params;
      // The body is form-encoded like a query string. Parsing decodes it, which lets callers write
      // names such as metadata[...] with plain brackets.
      httplib::detail::parse_query_text(it->body, params);
      const auto found = params.find(name);
      // A field that was not sent and a path that was not requested give different markers, so a
      // failed comparison tells which of the two happened.
      return found == params.end() ? "<none>" : found->second;
    }
    return "<no request>";
  }

  std::unique_ptr<qv::testing::StripeStandIn> stand_in_;
};

TEST_F(BudgetPaymentLinkTest, ADepositLinkIsMadeForAShareOfTheTotal) {
  const int64_t id = store_budget(budget_of());
  // The total is 1000.00 + 210.00 VAT - 150.00 withholding = 1060.00, and 30 % of that is 318.00.
  const BudgetAnswer made = service_->create_payment_link(id, KEY, 30, "B12345674");
  ASSERT_TRUE(made.budget) << made.message;
  EXPECT_EQ(made.budget->stripe_link_id, "plink_2");
  EXPECT_EQ(made.budget->stripe_link_url, "https://buy.stripe.com/test_plink_2");
  EXPECT_DOUBLE_EQ(made.budget->stripe_link_amount, 318.0);
  EXPECT_DOUBLE_EQ(made.budget->stripe_link_percent, 30.0);
  EXPECT_FALSE(made.budget->stripe_link_stale());
  // The price goes out in cents: 318.00 becomes 31800.
  EXPECT_EQ(field_of("/prices", "unit_amount"), "31800");
  EXPECT_EQ(field_of("/prices", "currency"), "eur");
  // The percentage is named only for a part payment; the link for 100 % further down has the bare
  // budget number.
  EXPECT_EQ(field_of("/payment_links", "payment_intent_data[description]"),
            "Presupuesto PRES-2026-0000012 (anticipo 30%)");
  EXPECT_EQ(field_of("/payment_links", "metadata[quorvanta_budget]"), "PRES-2026-0000012");
  EXPECT_EQ(field_of("/payment_links", "metadata[quorvanta_doc_type]"), "budget");
  EXPECT_EQ(field_of("/payment_links", "payment_intent_data[metadata][quorvanta_issuer]"),
            "B12345674");

  // Zero, negatives, values just over 100, text and an explicit null are refused with a message,
  // not an exception. Null is not the same as leaving the argument out, which is accepted
  // elsewhere in these tests.
  for (const json& bad : {json(0), json(-1), json(100.5), json("abc"), json(nullptr)}) {
    EXPECT_EQ(service_->create_payment_link(id, KEY, bad).message, "invalid_percent") << bad;
  }
  EXPECT_EQ(service_->create_payment_link(id + 9, KEY).message, "not_found");

  // The whole amount replaces the deposit link, which stops taking payments.
  const BudgetAnswer whole = service_->create_payment_link(id, KEY, 100);
  ASSERT_TRUE(whole.budget);
  // If the old link stayed active, a customer could pay the deposit and the whole amount.
  EXPECT_FALSE(stand_in_->link_active("plink_2"));
  EXPECT_TRUE(stand_in_->link_active(whole.budget->stripe_link_id));
  EXPECT_DOUBLE_EQ(whole.budget->stripe_link_amount, 1060.0);
  EXPECT_EQ(field_of("/payment_links", "payment_intent_data[description]"),
            "Presupuesto PRES-2026-0000012");
}

TEST_F(BudgetPaymentLinkTest, AReplacementThatCannotBeMadeLeavesNoDeadLink) {
  const int64_t id = store_budget(budget_of({line(1.0)}, 0.0));  // total 1.21
  const BudgetAnswer open = service_->create_payment_link(id, KEY, 100);
  ASSERT_TRUE(open.budget);
  const std::string link = open.budget->stripe_link_id;

  // 30 % is 0.36: refused before the open link is touched.
  EXPECT_THROW(service_->create_payment_link(id, KEY, 30), stripe::StripeError);
  EXPECT_TRUE(stand_in_->link_active(link));
  // Read back from the store, since the exception left no answer to inspect: the refusal must not
  // have cleared the saved link either.
  EXPECT_EQ(service_->get_budget(id)->stripe_link_id, link);

  // Stripe refuses the new price after the old link was deactivated: the budget shows no link.
  stand_in_->script("/prices", {.status = 500, .body = R"({"error": {"message": "down"}})"});
  // The share is the same as that of the open link, yet the link is still replaced rather than
  // reused, which is why the old one is already off when the price fails.
  EXPECT_THROW(service_->create_payment_link(id, KEY, 100), stripe::StripeError);
  EXPECT_FALSE(stand_in_->link_active(link));
  const models::Budget after = *service_->get_budget(id);
  // The link fields must be emptied in the store before the exception leaves the service;
  // otherwise the budget would go on offering a link that takes no payment.
  EXPECT_TRUE(after.stripe_link_id.empty());
  EXPECT_TRUE(after.stripe_link_url.empty());
  EXPECT_DOUBLE_EQ(after.stripe_link_amount, 0.0);
}

TEST_F(BudgetPaymentLinkTest, ALinkGoneAtStripeIsReplacedOrCancelled) {
  const int64_t id = store_budget(budget_of());
  store_->update_budget_stripe(id, {{"stripe_link_id", "plink_gone"},
                                    {"stripe_link_url", "https://buy.stripe.com/gone"},
                                    {"stripe_link_amount", 1060.0}});
  const BudgetAnswer made = service_->create_payment_link(id, KEY);
  ASSERT_TRUE(made.budget);
  EXPECT_NE(made.budget->stripe_link_id, "plink_gone");

  const BudgetAnswer cancelled = service_->cancel_payment_link(id, KEY);
  ASSERT_TRUE(cancelled.budget);
  EXPECT_FALSE(stand_in_->link_active(made.budget->stripe_link_id));
  EXPECT_TRUE(cancelled.budget->stripe_link_id.empty());
  // Cancelling puts the percentage back to 100, the whole amount, and not to zero.
  EXPECT_DOUBLE_EQ(cancelled.budget->stripe_link_percent, 100.0);
  // The cancellation above emptied the id, so a dead one is planted again to reach the same case
  // through cancel_payment_link.
  store_->update_budget_stripe(id, {{"stripe_link_id", "plink_gone"}});
  EXPECT_TRUE(service_->cancel_payment_link(id, KEY).budget);  // 404 counts as done
  EXPECT_EQ(service_->cancel_payment_link(id + 9, KEY).message, "not_found");
  // Unlike a missing link, a wrong key is not passed over: it ends in an exception.
  EXPECT_THROW(service_->create_payment_link(id, "pk_test_wrong"), stripe::StripeError);
}

TEST_F(BudgetPaymentLinkTest, APaymentIsRecordedOnceAndApprovesTheBudget) {
  const int64_t id = store_budget(budget_of());
  // The two refusals differ: "no_link" before a link exists, "unpaid" once there is one without a
  // paid session.
  EXPECT_EQ(service_->check_payment(id, KEY).message, "no_link");
  const std::string link = service_->create_payment_link(id, KEY, 30).budget->stripe_link_id;
  EXPECT_EQ(service_->check_payment(id, KEY).message, "unpaid");

  // Amounts arrive in cents and times in Unix seconds: 31800 is recorded as 318.00, and 1767225600
  // is midnight UTC on 1 January 2026, stored as local time.
  stand_in_->add_session(link, {{"id", "cs_1"},
                                {"payment_status", "paid"},
                                {"amount_total", 31800},
                                {"created", 1767225600},
                                {"payment_intent", "pi_1"}});
  const BudgetAnswer paid = service_->check_payment(id, KEY);
  ASSERT_TRUE(paid.budget);
  EXPECT_EQ(paid.message, "paid");
  EXPECT_EQ(paid.budget->stripe_paid_at,
            utils::isoformat(utils::local_datetime(
                std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))));
  EXPECT_DOUBLE_EQ(paid.budget->stripe_paid_amount, 318.0);
  EXPECT_EQ(paid.budget->stripe_payment_ref, "pi_1");
  EXPECT_EQ(paid.budget->status, "approved");
  EXPECT_EQ(paid.budget->stripe_link_id, link);  // the link fields stay

  // Paid: Stripe is not asked again, nothing is overwritten, the crediting repeats.
  const std::size_t asked = stand_in_->requests().size();
  EXPECT_EQ(service_->check_payment(id, KEY).message, "paid");
  service_->record_stripe_payment(id, {{"amount", 1.0}, {"session_id", "cs_other"}});
  EXPECT_EQ(stand_in_->requests().size(), asked);
  EXPECT_EQ(service_->get_budget(id)->stripe_payment_ref, "pi_1");
  // One crediting for each call that met a paid budget: the check that recorded the payment, the
  // repeated check and the direct record_stripe_payment. Repeating is expected, so a collection
  // service has to tolerate it.
  EXPECT_EQ(collections_->applied(), 3);
  EXPECT_EQ(service_->create_payment_link(id, KEY).message, "already_paid");
  EXPECT_EQ(service_->cancel_payment_link(id, KEY).message, "already_paid");
}

TEST_F(BudgetPaymentLinkTest, RecordingFillsMissingFieldsAndKeepsLaterStatuses) {
  const int64_t converted = store_budget(budget_of());
  // Sets the status and reference directly; no proforma PF-1 has to exist.
  store_->set_budget_derived(converted, "PF-1", "converted");
  // Needs its own number, because two budgets with the same series and number cannot both be
  // stored.
  const int64_t rejected = store_budget(budget_of({line(5.0)}, 0.0, "0000002"));
  store_->update_budget_status(rejected, "rejected");

  // The odd microseconds are there to show that the recorded time drops them.
  const auto instant = std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) +
                       std::chrono::hours(10) + std::chrono::microseconds(123456);
  utils::ScopedFakeClock clock(instant);
  // With only a session id given, the reference falls back to it, the amount to 0.00 and the time
  // to the current clock, which is why the clock is faked.
  const std::optional<models::Budget> a =
      service_->record_stripe_payment(converted, {{"session_id", "cs_9"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "converted");
  EXPECT_EQ(a->stripe_payment_ref, "cs_9");
  EXPECT_DOUBLE_EQ(a->stripe_paid_amount, 0.0);
  utils::DateTime expected = utils::local_datetime(instant);
  expected.microsecond = 0;  // to the second
  EXPECT_EQ(a->stripe_paid_at, utils::isoformat(expected));
  // A rejected budget does become approved when money arrives; a converted one is already past
  // approval and keeps its status.
  EXPECT_EQ(service_->record_stripe_payment(rejected, json::object())->status, "approved");
  EXPECT_FALSE(service_->record_stripe_payment(rejected + 9, json::object()));

  // A failing ledger is logged; the payment stays recorded.
  collections_->fail(true);
  // This budget has no link, yet the answer is not "no_link": a recorded payment is looked at
  // first. The fake then throws while crediting, and the caller still gets the budget.
  EXPECT_TRUE(service_->check_payment(converted, KEY).budget);
}

}  // namespace
}  // namespace qv::services::budget_test
