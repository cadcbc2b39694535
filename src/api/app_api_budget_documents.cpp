// The document of a quote or proforma invoice: its PDF rendered in the session's language with
// the default issuer's block, signed into a second file, and mailed to the customer; each
// success answers the budget read again.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/sales_document_values.h"
#include "services/sales/budget_service.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// The budget object read again after an action; null once it cannot be read.
json reread(const services::BudgetService& service, int64_t budget_id) {
  const auto budget = service.get_budget(budget_id);
  return budget ? serialize_budget(budget) : json(nullptr);
}

}  // namespace

void AppApi::register_budget_document_methods() {
  methods_.add({.name = "generate_budget_pdf"}, [this](const Args& args) {
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    if (!budget_service_) return refused("service_unavailable");
    const int64_t id = to_id(args[0]);
    const auto budget = budget_service_->get_budget(id);
    if (!budget) return refused("not_found");
    const services::PathAnswer made =
        budget_service_->generate_pdf(*budget, current_lang(), budget_issuer_data());
    if (!made.path) {
      return worded({{"ok", false},
                     {"reason", "pdf_failed"},
                     {"message", made.message.empty() ? "pdf failed" : made.message}});
    }
    return json{{"ok", true}, {"path", *made.path}, {"budget", reread(*budget_service_, id)}};
  });

  methods_.add({.name = "sign_budget_pdf"}, [this](const Args& args) {
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    if (!budget_service_) return refused("service_unavailable");
    if (!budget_service_->signature()) return refused("signing_unavailable");
    const int64_t id = to_id(args[0]);
    const services::PathAnswer made =
        budget_service_->sign_budget_pdf(id, current_lang(), budget_issuer_data());
    if (!made.path) {
      return worded({{"ok", false},
                     {"reason", "sign_failed"},
                     {"message", made.message.empty() ? "sign failed" : made.message}});
    }
    return json{{"ok", true}, {"path", *made.path}, {"budget", reread(*budget_service_, id)}};
  });

  // No mirrored guard: a document of another store may be mailed; its status is not written.
  methods_.add({.name = "send_budget_email"}, [this](const Args& args) {
    if (!budget_service_) return refused("service_unavailable");
    if (!budget_service_->email()) return refused("email_unavailable");
    const int64_t id = to_id(args[0]);
    std::string address = utils::strip(text_or_empty(args[1]));
    if (address.empty()) {
      const auto budget = budget_service_->get_budget(id);
      if (!budget) return refused("not_found");
      address = utils::strip(budget->customer_email);
    }
    if (address.empty()) return refused("email_required");
    const services::SendAnswer sent =
        budget_service_->send_budget_email(id, address, current_lang(), budget_issuer_data());
    if (!sent.sent) {
      return worded({{"ok", false}, {"reason", "send_failed"}, {"message", sent.message}});
    }
    return json{{"ok", true}, {"message", sent.message}, {"budget", reread(*budget_service_, id)}};
  });
}

}  // namespace qv::api
