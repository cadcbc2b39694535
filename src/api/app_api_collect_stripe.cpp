// Issued invoices at Stripe: the Payment Link of what an invoice still owes made, checked and
// withdrawn, a reported refund written into the ledger, a charge against the customer's Stripe
// mandate and its follow-up, and the list of Stripe debits. The invoice members run in one
// frame that refuses mirrored invoices and answers Stripe's failures.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "api/stripe_failures.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_debit_service.h"

namespace qv::api {

json AppApi::invoice_stripe_call(const json& invoice_id,
                                 const std::function<json(int64_t id)>& action) const {
  if (json refusal = mirrored_guard("invoices", invoice_id); !refusal.is_null()) return refusal;
  const int64_t id = to_id(invoice_id);
  return answer_stripe_failures([&] { return to_jsonable(action(id)); });
}

void AppApi::register_collect_stripe_methods() {
  if (invoice_stripe_service_) {
    const std::shared_ptr<services::InvoiceStripeService> links = invoice_stripe_service_;
    const auto link_member = [this](const char* name, std::function<json(int64_t)> action) {
      methods_.add({.name = name}, [this, action = std::move(action)](const Args& args) {
        return invoice_stripe_call(args[0], action);
      });
    };
    link_member("create_invoice_payment_link",
                [links](int64_t id) { return links->create_link(id); });
    link_member("check_invoice_payment", [links](int64_t id) { return links->check_payment(id); });
    link_member("cancel_invoice_payment_link",
                [links](int64_t id) { return links->cancel_link(id); });
    link_member("record_invoice_stripe_refund",
                [links](int64_t id) { return links->record_refund(id); });
  }
  if (stripe_debit_service_) {
    const std::shared_ptr<services::StripeDebitService> debits = stripe_debit_service_;
    methods_.add({.name = "charge_invoice_debit"}, [this, debits](const Args& args) {
      return invoice_stripe_call(args[0], [debits](int64_t id) { return debits->charge(id); });
    });
    methods_.add({.name = "check_invoice_debit"}, [this, debits](const Args& args) {
      return invoice_stripe_call(args[0], [debits](int64_t id) { return debits->refresh(id); });
    });
    methods_.add({.name = "get_stripe_debits"}, [debits](const Args& args) {
      return to_jsonable(
          json{{"ok", true},
               {"debits", debits->list_debits(text_or_empty(args[0]), text_or_empty(args[1]))}});
    });
  }
}

}  // namespace qv::api
