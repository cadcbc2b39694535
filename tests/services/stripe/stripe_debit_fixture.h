// Fixture of the direct-debit tests: the payment-link fixture with a mandate service and the
// debit service over the same store and stand-in, and active mandates written straight into
// the table.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_mandate_service.h"
#include "stripe_fixture.h"

namespace qv::services::testing {

// Default customer of mandate(), and the NIF a test passes to look that mandate up again.
inline const std::string CUSTOMER = "12345678Z";

class StripeDebitServiceTest : public InvoiceStripeServiceTest {
 protected:
  void SetUp() override {
    InvoiceStripeServiceTest::SetUp();
    settings_ = {{"stripe_auto_debit", true}};
    mandates_ = std::make_shared<StripeMandateService>(store_ptr(), key_provider());
    StripeDebitService::Options options;
    // The lambda reads settings_ at each call, so a test can reassign settings_ after SetUp and
    // the services already built see the change.
    options.settings_provider = [this] { return settings_; };
    options.link_service = service_;
    options.on_event = [this](const std::string& channel, const json& payload) {
      pushed_.push_back({{"channel", channel}, {"payload", payload}});
    };
    options.endpoint = stand_in().endpoint();
    options.issue_timeout = 0.5;
    debits_ = std::make_shared<StripeDebitService>(store_ptr(), collections_ptr(), mandates_,
                                                   key_provider(), std::move(options));
  }
  void TearDown() override {
    // Both services point at the base fixture's store without owning it, and the debit service's
    // callbacks capture this fixture. They are released before the base tears down what they use.
    debits_.reset();
    mandates_.reset();
    InvoiceStripeServiceTest::TearDown();
  }

  // The empty deleter makes this a borrowed pointer: the base fixture keeps ownership, and no copy
  // may be used after the store is gone.
  std::shared_ptr<StorageService> store_ptr() {
    return std::shared_ptr<StorageService>(&store(), [](StorageService*) {});
  }
  std::shared_ptr<CollectionService> collections_ptr() {
    return std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {});
  }
  StripeMandateService::KeyProvider key_provider() {
    // A NIF without an entry in keys_ gives an empty key, which is how tests reach the refusals
    // for an issuer with no key.
    return [this](const std::string& nif) {
      const auto it = keys_.find(nif);
      return it == keys_.end() ? std::string() : it->second;
    };
  }
  // An active mandate of the customer in test mode (the fixture's key) unless `live`.
  int64_t mandate(bool live = false, const std::string& customer = CUSTOMER) {
    exec(
        "INSERT INTO stripe_mandates (issuer_nif, customer_nif, livemode, status, "
        "stripe_customer_id, payment_method_id, stripe_mandate_id, last4, mandate_ref) "
        "VALUES (?, ?, ?, 'active', 'cus_1', 'pm_1', 'mandate_1', '3000', 'REF1')",
        {ISSUER, customer, live ? 1 : 0});
    return value("SELECT MAX(id) FROM stripe_mandates").get<int64_t>();
  }
  int64_t direct_debit(InvoiceShape shape = {}) {
    // Overwrites whatever payment type the caller set; a test that needs another one calls
    // invoice() instead.
    shape.payment_type = "04";
    return invoice(shape);
  }
  StripeDebitService& debits() { return *debits_; }
  // Reads the newest debit of the invoice and dereferences the result unchecked, so the invoice
  // must already have one.
  json debit_row(int64_t invoice_id) { return *debits().store().latest_for_invoice(invoice_id); }

  std::shared_ptr<StripeMandateService> mandates_;
  std::shared_ptr<StripeDebitService> debits_;
  std::vector<json> pushed_;
};

}  // namespace qv::services::testing
