/*
 * Runs an action so that a Stripe exception becomes its return value, while a normal result passes
 * through unchanged and exceptions of other types match no handler.
 */
#include "api/stripe_failures.h"

#include <nlohmann/json.hpp>

#include "services/stripe/stripe_service.h"

namespace qv::api {

json answer_stripe_failures(const std::function<json()>& action) {
  namespace stripe = services::stripe_service;
  try {
    return action();
  } catch (const stripe::StripeOffline&) {  // a kind of StripeError: tested first
    return {{"ok", false}, {"reason", "stripe_offline"}};
  } catch (const stripe::StripeError& e) {
    return {{"ok", false}, {"reason", "stripe_error"}, {"message", e.message()}};
  }
}

}  // namespace qv::api
