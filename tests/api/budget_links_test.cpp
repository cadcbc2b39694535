#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/sales_bridge.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/stripe_stand_in.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

const std::string KEY = "sk_test_" + std::string(20, 'b') + "Qx7Z";
const char* ISSUER = "B12345674";

class BudgetLinks : public SalesBridge {
 protected:
  void SetUp() override {
    SalesBridge::SetUp();
    // Both root() and api are used from here on, so the base class has to be set up first.
    stand_in = std::make_unique<qv::testing::StripeStandIn>(root());
    stand_in->accept_key(KEY);
    api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
  }
  void TearDown() override {
    // Ends before the base class tears down, the reverse of the order in SetUp.
    stand_in.reset();
    SalesBridge::TearDown();
  }
  // An empty key stores an issuer that has none. The key is kept in the secure configuration under
  // the issuer's nif, apart from the issuer's own record.
  void add_issuer(const char* nif, const std::string& key) {
    const auto added = services::IssuerRepository(std::make_shared<services::StorageService>())
                           .add({{"nif", nif},
                                 {"name", std::string("Emisora ") + nif},
                                 {"address", "Calle Mayor 1"}});
    ASSERT_TRUE(added.ok) << added.message;
    if (!key.empty()) {
      ASSERT_TRUE(api->secure_config().set_issuer_stripe_key(nif, key));
    }
  }
  // A stored quote of 100 + 21 % VAT.
  int64_t quote() {
    // Quantity and VAT rate are left out and take their defaults, 1 and 21 %, so the total is
    // 121.00. EXPECT is used because ASSERT macros need a function that returns void.
    const json saved =
        call("save_budget", json::array({{{"customer_name", "Ana"},
                                          {"series", "PRES-2026"},
                                          {"items", json::array({{{"unit_price", 100}}})}}}));
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved["budget"].value("id", int64_t{0});
  }

  std::unique_ptr<qv::testing::StripeStandIn> stand_in;
};

TEST_F(BudgetLinks, WithoutTheDefaultIssuersKeyNothingReachesStripe) {
  const int64_t id = quote();
  const json unconfigured = json({{"ok", false}, {"reason", "stripe_not_configured"}});
  EXPECT_EQ(unworded(call("create_budget_payment_link", {id})), unconfigured);
  // Another issuer's key is not the default issuer's.
  add_issuer(ISSUER, "");
  add_issuer("A58818501", KEY);
  for (const char* row :
       {"create_budget_payment_link", "check_budget_payment", "cancel_budget_payment_link"}) {
    EXPECT_EQ(unworded(call(row, {id})), unconfigured) << row;
  }
  // The refusals are decided before any request is sent.
  EXPECT_EQ(stand_in->request_count(), 0u);
}

TEST_F(BudgetLinks, ALinkIsMadeCheckedAndThePdfFollowsIt) {
  add_issuer(ISSUER, KEY);
  const int64_t id = quote();
  EXPECT_EQ(unworded(call("check_budget_payment", {id})),
            json({{"ok", false}, {"reason", "no_link"}}));
  const json rendered = call("generate_budget_pdf", {id});
  ASSERT_EQ(rendered["ok"], true) << rendered;
  const fs::path pdf = rendered["path"].get<std::string>();
  // Kept to compare with the text read from the same path once the link exists.
  const std::string unlinked = qv::testing::pdf_text(pdf);

  // Zero, a negative, just over 100 and text: the percentage must be a number above 0 and no more
  // than 100.
  for (const json& bad : {json(0), json(-5), json(100.5), json("mucho")}) {
    EXPECT_EQ(unworded(call("create_budget_payment_link", {id, bad})),
              json({{"ok", false}, {"reason", "invalid_percent"}}))
        << bad;
  }
  // The id is also accepted as text. Half of 121.00 is the 60.50 expected below.
  const json made = call("create_budget_payment_link", {std::to_string(id), 50});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["status"], "");
  EXPECT_EQ(made["budget"]["stripe_link_amount"], 60.5);
  EXPECT_EQ(made["budget"]["stripe_link_percent"], 50.0);
  const std::string url = made["budget"]["stripe_link_url"];
  EXPECT_TRUE(stand_in->link_active(made["budget"]["stripe_link_id"]));
  // The unsigned PDF was rendered again with the link.
  const std::string linked = qv::testing::pdf_text(pdf);
  EXPECT_NE(linked, unlinked);
  EXPECT_TRUE(qv::testing::qpdf_check_passes(pdf));

  const json unpaid = call("check_budget_payment", {id});
  EXPECT_EQ(unpaid["status"], "unpaid");
  // Stripe counts in cents, so 6050 is the link's 60.50.
  stand_in->add_session(made["budget"]["stripe_link_id"], {{"id", "cs_1"},
                                                           {"payment_status", "paid"},
                                                           {"amount_total", 6050},
                                                           {"created", 1767225600},
                                                           {"payment_intent", "pi_1"}});
  // The second round checks a quote already paid and must give the same answer, still approved and
  // with 60.50 rather than a doubled amount.
  for (int twice = 0; twice < 2; ++twice) {
    const json paid = call("check_budget_payment", {id});
    ASSERT_EQ(paid["ok"], true) << paid;
    EXPECT_EQ(paid["status"], "paid");
    EXPECT_EQ(paid["budget"]["status"], "approved");
    EXPECT_EQ(paid["budget"]["stripe_paid_amount"], 60.5);
  }
  // Once paid, the link can be neither cancelled nor replaced.
  const json already = json({{"ok", false}, {"reason", "already_paid"}});
  EXPECT_EQ(unworded(call("cancel_budget_payment_link", {id})), already);
  EXPECT_EQ(unworded(call("create_budget_payment_link", {id})), already);
  EXPECT_EQ(unworded(call("create_budget_payment_link", {999})),
            json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(log().find(KEY), std::string::npos);
}

TEST_F(BudgetLinks, StripesFailuresHaveTheirOwnReasons) {
  add_issuer(ISSUER, KEY);
  const int64_t id = quote();
  // Without a percentage the link is for the whole total.
  const json made = call("create_budget_payment_link", {id});
  ASSERT_EQ(made["ok"], true) << made;
  const json cancelled = call("cancel_budget_payment_link", {id});
  EXPECT_EQ(cancelled["budget"]["stripe_link_id"], "");
  // Cancelling empties the link's id and leaves the percentage at its default of 100.
  EXPECT_EQ(cancelled["budget"]["stripe_link_percent"], 100.0);
  EXPECT_FALSE(stand_in->link_active(made["budget"]["stripe_link_id"]));

  // An id that is not a number is an error, logged under the method's name, and not a refusal with
  // a reason.
  const json bad_id = call("check_budget_payment", {"abc"});
  EXPECT_EQ(bad_id["ok"], false);
  EXPECT_TRUE(bad_id.contains("error"));
  EXPECT_NE(log().find("error - check_budget_payment failed\n"), std::string::npos);

  api->set_stripe_endpoint(qv::testing::StripeStandIn::unreachable_base(),
                           stand_in->ca_bundle().string());
  EXPECT_EQ(unworded(call("create_budget_payment_link", {id})),
            json({{"ok", false}, {"reason", "stripe_offline"}}));
  api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
  ASSERT_TRUE(api->secure_config().set_issuer_stripe_key(ISSUER, "not-a-stripe-key"));
  const json refused = call("create_budget_payment_link", {id});
  EXPECT_EQ(refused["reason"], "stripe_error");
  EXPECT_TRUE(refused["message"].is_string());
  // Stripe's refusal is passed on as a message, which must not carry the key to the page or to the
  // log.
  EXPECT_EQ(refused.dump().find("not-a-stripe-key"), std::string::npos);
  EXPECT_EQ(log().find("not-a-stripe-key"), std::string::npos);
  EXPECT_EQ(log().find(KEY), std::string::npos);
}

}  // namespace
}  // namespace qv::api
