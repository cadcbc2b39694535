// Shared fixture of the Stripe service tests: a store and payment ledger in the test's own
// folder, a Stripe stand-in with one issuer's key, and the payment-link service over them on a
// fake monotonic clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/collections/collections_fixture.h"
#include "services/stripe/invoice_stripe_service.h"
#include "support/stripe_stand_in.h"

namespace qv::services::testing {

using qv::testing::StripeReply;
using qv::testing::StripeStandIn;
namespace stripe = stripe_service;

inline const std::string ISSUER = "B12345678";
inline const std::string KEY = "sk_test_51QvLinkKeyAbc";

class InvoiceStripeServiceTest : public CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    stand_in_ = std::make_unique<StripeStandIn>(root());
    stand_in_->accept_key(KEY);
    keys_[ISSUER] = KEY;
    InvoiceStripeService::Options options;
    options.settings_provider = [this] { return settings_; };
    options.endpoint = stand_in_->endpoint();
    options.issue_timeout = 0.5;
    options.monotonic = [this] { return clock_; };
    service_ = std::make_shared<InvoiceStripeService>(
        std::shared_ptr<StorageService>(&store(), [](StorageService*) {}),
        std::shared_ptr<CollectionService>(&collections(), [](CollectionService*) {}),
        [this](const std::string& nif) {
          const auto it = keys_.find(nif);
          return it == keys_.end() ? std::string() : it->second;
        },
        std::move(options));
  }
  void TearDown() override {
    service_.reset();
    stand_in_.reset();
    CollectionsTest::TearDown();
  }

  InvoiceStripeService& service() { return *service_; }
  StripeStandIn& stand_in() { return *stand_in_; }
  // A saved invoice and its record, with its row id.
  models::Invoice saved(InvoiceShape shape = {}) {
    models::Invoice record = invoice_of(shape);
    record.db_id = invoice(shape);
    return record;
  }
  std::vector<stripe::StripeClient::Fields> link_forms() {
    std::vector<stripe::StripeClient::Fields> out;
    for (const auto& request : stand_in().requests()) {
      if (request.method == "POST" && request.path == "/payment_links") out.push_back(request.form);
    }
    return out;
  }

  json settings_ = {{"stripe_auto_link", true}};
  std::map<std::string, std::string> keys_;
  double clock_ = 1000.0;
  std::unique_ptr<StripeStandIn> stand_in_;
  std::shared_ptr<InvoiceStripeService> service_;
};

}  // namespace qv::services::testing
