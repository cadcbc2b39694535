// The payment link of an issue against a card provider that is slow to answer: the issue waits
// for it alone, and every other issue goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_service.h"
#include "stripe_fixture.h"

namespace qv::services {
namespace {

using testing::InvoiceStripeServiceTest;
using testing::KEY;

TEST_F(InvoiceStripeServiceTest, ASlowCardProviderHoldsUpOnlyItsOwnIssue) {
  InvoiceStripeService::Options options;
  options.settings_provider = [this] { return settings_; };
  options.endpoint = stand_in().endpoint();
  // Far longer than the other issue may take: it must not wait for this answer at all.
  options.issue_timeout = 60;
  auto slow = std::make_shared<InvoiceStripeService>(
      std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
      std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}),
      [](const std::string& nif) { return nif == testing::ISSUER ? KEY : std::string(); },
      std::move(options));
  InvoiceService issuing(std::shared_ptr<StorageService>(&store(), [](StorageService*) {}));
  issuing.set_collection_hook(std::make_shared<StripeIssueHook>(slow));
  stand_in().script("/prices", {.hold = true, .stripe = true, .times = 1});

  models::Invoice first = invoice_of({.total = 121.0});
  std::future<CreateInvoiceResult> held = std::async(std::launch::async, [&] {
    return issuing.create_invoice(first, models::SystemInfo{}, "es", false);
  });
  // Destroyed before the future waits: the held answer is released on every way out.
  struct Release {
    testing::StripeStandIn& stand_in;
    ~Release() { stand_in.release(); }
  } release{stand_in()};
  ASSERT_TRUE(stand_in().wait_for_request("/prices"));

  models::Invoice other = invoice_of({.issuer_nif = "A58818501"});
  const CreateInvoiceResult result =
      issuing.create_invoice(other, models::SystemInfo{}, "es", false);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the first issue no longer waits for its link";

  stand_in().release();
  const CreateInvoiceResult first_result = held.get();
  ASSERT_TRUE(first_result.success) << first_result.message;
  ASSERT_TRUE(first.pay_link.is_object()) << "the link was given up instead of made";
  EXPECT_EQ(slow->state(*first.db_id)["status"], "open");
  EXPECT_TRUE(other.pay_link.is_null());  // its issuer has no card provider
}

}  // namespace
}  // namespace qv::services
