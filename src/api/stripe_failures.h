// How the bridge answers Stripe's failures: unreachable is "stripe_offline", a refusal
// "stripe_error" with Stripe's text. Neither is logged; any other exception goes on to the
// caller's catch-all.
#pragma once

#include <functional>

#include "utils/json_fwd.h"

namespace qv::api {

// The action's answer, or {ok: false, reason: "stripe_offline"} when it raised StripeOffline,
// or {ok: false, reason: "stripe_error", message} for another StripeError.
json answer_stripe_failures(const std::function<json()>& action);

}  // namespace qv::api
