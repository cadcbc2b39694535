// The bridge's Stripe mandate and sync members: a customer's mandates, the signing link made and
// mailed, a mandate checked or cancelled at Stripe, the event poller's status and a poll now,
// and the import of Stripe's fees.
#include <nlohmann/json.hpp>

#include <string>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "api/stripe_failures.h"
#include "services/store/storage_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fee_service.h"
#include "services/stripe/stripe_mandate_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {

// Registers up to three independent groups, each only when its service was supplied, so a member
// without its service does not exist at all instead of answering an error. Mandate actions and the
// fee import run inside answer_stripe_failures, which turns Stripe's failures into answers, and
// results pass through to_jsonable on their way out. The poller's members report its status, and
// one of them runs a poll first.
void AppApi::register_collect_mandate_methods() {
  if (stripe_mandate_service_) {
    // The lambdas copy this shared pointer, so the service stays alive as long as the registered
    // members do.
    const std::shared_ptr<services::StripeMandateService> mandates = stripe_mandate_service_;
    // Wraps a mandate action once, so the five members below share the same failure handling and
    // conversion and cannot differ in it.
    const auto mandate_member = [this](const char* name, std::function<json(const Args&)> action) {
      methods_.add({.name = name, .failure_reason = "exception"},
                   [action = std::move(action)](const Args& args) {
                     return to_jsonable(answer_stripe_failures([&] { return action(args); }));
                   });
    };
    mandate_member("get_stripe_mandates", [mandates](const Args& args) {
      return json{{"ok", true}, {"rows", mandates->list_for_customer(text_or_empty(args[0]))}};
    });
    mandate_member("create_stripe_mandate_link", [this, mandates](const Args& args) -> json {
      // The customer is looked up by the trimmed, uppercased argument: " b123 " finds "B123".
      const json customer =
          storage_service_->get_customer(utils::upper(utils::strip(text_or_empty(args[1]))));
      if (!customer.is_object()) return {{"ok", false}, {"reason", "customer_not_found"}};
      return mandates->start(text_or_empty(args[0]), text_or_empty(args[1]),
                             text_or_empty(customer.value("name", json(""))),
                             text_or_empty(customer.value("email", json(""))));
    });
    mandate_member("send_stripe_mandate_link",
                   [mandates](const Args& args) { return mandates->send_link(to_id(args[0])); });
    mandate_member("check_stripe_mandate",
                   [mandates](const Args& args) { return mandates->refresh(to_id(args[0])); });
    mandate_member("cancel_stripe_mandate",
                   [mandates](const Args& args) { return mandates->cancel(to_id(args[0])); });
  }
  if (stripe_event_poller_) {
    const std::shared_ptr<services::StripeEventPoller> poller = stripe_event_poller_;
    methods_.add({.name = "get_stripe_sync_status"}, [poller](const Args&) {
      json answer = {{"ok", true}};
      // Merged over the first value, so an "ok" in the status would replace the true set above.
      answer.update(poller->status());
      return to_jsonable(answer);
    });
    methods_.add({.name = "stripe_sync_now"}, [this, poller](const Args&) {
      // The stop token lets a shutdown reach a poll in progress. The poll ends before the answer
      // is built, so the status in it is the one after the poll.
      const json result = poller->trigger_tick(stopping_.get_token());
      // A result without "ok" counts as false.
      return to_jsonable(json{{"ok", utils::truthy(result.value("ok", json(false)))},
                              {"result", result},
                              {"status", poller->status()}});
    });
  }
  if (stripe_fee_service_) {
    const std::shared_ptr<services::StripeFeeService> fees = stripe_fee_service_;
    methods_.add({.name = "import_stripe_fees"}, [fees](const Args& args) {
      return to_jsonable(
          answer_stripe_failures([&] { return fees->import_now(text_or_empty(args[0])); }));
    });
  }
}

}  // namespace qv::api
