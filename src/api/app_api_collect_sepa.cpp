// SEPA bank-file direct debits: the issuers' creditor setups, the mandates customers signed, and
// remittances from the open direct-debit invoices to the pain.008 file, the bank's collection
// and a return. Every member answers through the SEPA frame: the service's answer made
// JSON-safe, any exception "exception" with its text (the dispatcher's catch-all).
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/sepa/sepa_service.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

// The invoice ids as the page sent them, in a new list ([] when none came); the service reads
// each id.
json id_list(const json& value) {
  if (!utils::truthy(value)) return json::array();
  if (!value.is_array()) {
    throw std::invalid_argument(std::string("invoice_ids must be a list, not ") +
                                value.type_name());
  }
  return value;
}

}  // namespace

void AppApi::register_collect_sepa_methods() {
  if (!sepa_service_) return;
  const std::shared_ptr<services::SepaService> sepa = sepa_service_;
  const auto sepa_call = [this](const char* name, MethodTable::Body body) {
    methods_.add({.name = name, .failure_reason = "exception"},
                 [body = std::move(body)](const Args& args) { return to_jsonable(body(args)); });
  };

  // --- creditors and mandates ---
  sepa_call("get_customer_mandates", [sepa](const Args& args) -> json {
    return {{"ok", true},
            {"rows", sepa->list_mandates(text_or_empty(args[0]), text_or_empty(args[1]))}};
  });
  sepa_call("save_customer_mandate", [sepa](const Args& args) {
    return sepa->save_mandate(object_argument(args[0], "payload"));
  });
  sepa_call("cancel_customer_mandate",
            [sepa](const Args& args) { return sepa->cancel_mandate(to_id(args[0])); });
  sepa_call("get_issuer_sepa", [sepa](const Args& args) -> json {
    return {{"ok", true}, {"creditor", sepa->get_creditor(text_or_empty(args[0]))}};
  });
  sepa_call("save_issuer_sepa", [sepa](const Args& args) {
    const json payload = object_argument(args[0], "payload");
    const auto value = [&payload](const char* key) {
      return text_or_empty(payload.value(key, json()));
    };
    return sepa->save_creditor(value("issuer_nif"), value("suffix"), value("iban"), value("bic"));
  });

  // --- remittances ---
  sepa_call("get_sepa_eligible_invoices", [sepa](const Args& args) -> json {
    const std::string issuer = text_or_empty(args[0]);
    json answer = {{"ok", true}};
    answer["rows"] = sepa->eligible_invoices(issuer);
    answer["creditor"] = sepa->get_creditor(issuer);
    answer["min_date"] = sepa->min_collection_date();
    return answer;
  });
  sepa_call("create_sepa_remittance", [sepa](const Args& args) {
    return sepa->build_remittance(text_or_empty(args[0]), id_list(args[1]), text_or_empty(args[2]));
  });
  sepa_call("generate_sepa_remittance_xml", [this, sepa](const Args& args) -> json {
    const int64_t remittance_id = to_id(args[0]);
    json check = sepa->check_generate(remittance_id);
    if (check.value("ok", false) != true) return check;
    const SaveTarget target = resolve_save_path(
        text_or_empty(args[1]), text_or_empty(check.value("msg_id", json())) + ".xml",
        {{"XML (*.xml)", "*.xml"}});
    if (!target.path) return target.refusal();
    return sepa->generate_xml(remittance_id, *target.path);
  });
  sepa_call("list_sepa_remittances", [sepa](const Args& args) -> json {
    return {{"ok", true}, {"rows", sepa->list_remittances(text_or_empty(args[0]))}};
  });
  sepa_call("get_sepa_remittance", [sepa](const Args& args) -> json {
    json remittance = sepa->get_remittance(to_id(args[0]));
    if (remittance.is_null()) return {{"ok", false}, {"reason", "not_found"}};
    return {{"ok", true}, {"remittance", std::move(remittance)}};
  });
  sepa_call("mark_sepa_remittance_charged", [sepa](const Args& args) {
    return sepa->mark_charged(to_id(args[0]), text_or_empty(args[1]));
  });
  sepa_call("delete_sepa_remittance",
            [sepa](const Args& args) { return sepa->delete_remittance(to_id(args[0])); });
  sepa_call("mark_sepa_item_returned", [sepa](const Args& args) {
    return sepa->mark_returned(to_id(args[0]), text_or_empty(args[1]), text_or_empty(args[2]));
  });
}

}  // namespace qv::api
