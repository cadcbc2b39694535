// What the events poller needs of the budget, mandate and fee services, which sit above it or
// beside it: each implements its interface, and a poller without one leaves its events alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/budget.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

// What the poller needs of the budget service (budgets sit above this folder).
class StripeEventBudgets {
 public:
  virtual ~StripeEventBudgets() = default;
  virtual std::optional<models::Budget> get_budget(int64_t budget_id) const = 0;
  // Stores the link payment once (an already paid budget is left as it is); none when the
  // budget does not exist.
  virtual std::optional<models::Budget> record_stripe_payment(int64_t budget_id,
                                                              const json& payment) const = 0;
};

// What the poller needs of the mandate service: the public records of mandates it changed.
class StripeEventMandates {
 public:
  virtual ~StripeEventMandates() = default;
  // A pending link whose session Stripe expired becomes expired; true when one did.
  virtual bool expire(const std::string& session_id) = 0;
  // The mandate a completed setup session of this installation activated, else none; without a
  // client one is built on the issuer's key. Stripe's failures pass.
  virtual std::optional<json> complete_from_session(
      const json& session, const stripe_service::StripeClient* client = nullptr) = 0;
  // The local active mandate an "inactive" Stripe mandate retired, else none.
  virtual std::optional<json> on_mandate_updated(const json& mandate) = 0;
  // The issuer's mandates of that mode whose unsigned links turned out signed. Stripe's
  // failures pass.
  virtual std::vector<json> sweep(const std::string& issuer_nif,
                                  const stripe_service::StripeClient& client, bool livemode) = 0;
};

// What the poller needs of the fee service.
class StripeEventFees {
 public:
  virtual ~StripeEventFees() = default;
  // Whether the user opted in to booking Stripe's fees.
  virtual bool enabled() const = 0;
  // {captured, spendings: [{issuer_nif, period, spending_id, total, fees}]}; StripeOffline and
  // a 403 pass.
  virtual json run(const std::string& issuer_nif, const stripe_service::StripeClient& client) = 0;
};

}  // namespace qv::services
