// The invoice each issuing act of the agent tools would store, built by the act's own road and
// stored nowhere, so that the user approves the invoice itself; and the approved act, which
// compares the record it is about to store with the approval under the chain lock.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "services/issuing/invoice_service.h"
#include "utils/logging.h"

namespace qv::api {

json AppApi::prepared_for_issue(models::Invoice invoice) const {
  if (services::InvoiceService* issuing = invoice_service()) {
    issuing->apply_country_rules(invoice);
    issuing->apply_recargo(invoice);
    issuing->complete_recipient_id(invoice);
  }
  return {{"ok", true}, {"invoice", invoice.to_dict()}};
}

json AppApi::invoice_act_preview(const std::string& method, const json& args) const {
  const auto arg = [&args](const char* key) {
    return args.is_object() ? args.value(key, json(nullptr)) : json(nullptr);
  };
  try {
    if (method == "create_invoice") {
      std::optional<models::Invoice> built = invoice_from_payload(arg("payload"));
      if (!built) return refused("build_failed");
      return prepared_for_issue(std::move(*built));
    }
    if (method == "convert_budget_to_invoice") {
      const json list =
          json::array({arg("budget_id"), arg("mode"), arg("invoice_type"), arg("deposit_pct"),
                       arg("deposit_amount"), arg("confirm_f2_over_limit")});
      return conversion_preview(Args(list));
    }
    if (method == "invoice_sales_notes") {
      const json list = json::array({arg("note_ids"), arg("invoice_type"), arg("irpf_rate"),
                                     arg("payment_method"), arg("confirm_f2_over_limit")});
      return notes_invoice_preview(Args(list));
    }
    if (method == "cancel_invoice")
      return rectificative_preview(arg("invoice_id"), arg("rect_type"));
    if (method == "annul_invoice") return annulment_preview(arg("invoice_id"));
    return refused("unknown_method");
  } catch (const std::exception& e) {
    utils::get_logger("api.app_api")->error("invoice_act_preview failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::call_checked(const std::string& method, const json& args, const RecordCheck& check) {
  services::IssueApproval approval([&check](const models::Invoice& record) -> std::optional<json> {
    json refused = check(record);
    if (refused.is_null()) return std::nullopt;
    return refused;
  });
  json answer = call_named(method, args);
  if (approval.refusal()) return *approval.refusal();
  return answer;
}

}  // namespace qv::api
