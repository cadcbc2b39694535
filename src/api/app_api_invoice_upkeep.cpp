// Taking back an issued invoice from the invoice list: cancelling it with a corrective invoice,
// annulling it, deleting the head of its chain; and repairing a record the agency did not take:
// correcting a rejected one, queueing again one that left the queue with an error.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "models/system_info.h"
#include "services/aeat/background_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/billing_rule.h"
#include "services/store/chain_stops.h"
#include "services/store/record_states.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The corrective type of a cancellation: R5 for a simplified invoice whatever was asked, else
// the requested legal ground (R1 when none is given); none for a ground the page cannot offer.
std::optional<std::string> corrective_type(const std::string& invoice_type,
                                           const std::string& requested) {
  if (invoice_type == "F2") return "R5";
  std::string type = utils::upper(utils::strip(requested));
  if (type.empty()) type = "R1";
  for (const char* ground : {"R1", "R2", "R3", "R4"}) {
    if (type == ground) return type;
  }
  return std::nullopt;
}

// The states in which the agency holds the record as accepted.
bool accepted_by_aeat(const std::string& status) {
  return services::is_status_among(status,
                                   {"Correcto", "AceptadoConErrores", "Correct", "Accepted"});
}

// The service's text under `key`, "" when it gives none.
std::string service_text(const json& result, const char* key) {
  return text_or_empty(field(result, key));
}

// The answer of a rectificative the invoice service refused, before its words.
json creation_failure(const json& result) {
  const std::string reason = service_text(result, "reason");
  const std::string error = service_text(result, "error");
  return {{"ok", false},
          {"reason", reason.empty() ? "creation_failed" : reason},
          {"error", error.empty() ? "Failed" : error}};
}

// The same for an annulment.
json annulment_failure(const json& result) {
  return {{"ok", false}, {"reason", field(result, "reason")}, {"error", field(result, "error")}};
}

services::InvoiceService& require(services::InvoiceService* service) {
  if (service == nullptr) throw std::runtime_error("invoice_service is not available");
  return *service;
}

}  // namespace

json AppApi::cancellation_refusal(const json& invoice_id, const json& rect_type,
                                  std::string* corrective) const {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  const json row = storage_service_->get_invoice_by_id(to_id(invoice_id));
  if (row.is_null()) return refused("not_found");
  const std::string type = utils::strip(text_or_empty(field(row, "invoice_type")));
  if (type.starts_with("R")) {
    // A rectificative is not cancelled by another one: it is rectified by difference or annulled.
    const std::string number = text_or_empty(field(row, "full_invoice_number"));
    return refused_as({{"ok", false}, {"reason", "already_rectified"}},
                      "rectificative_not_cancelled", {{"invoice", number}},
                      json::array({number}));
  }
  const std::optional<std::string> ground = corrective_type(type, text_or_empty(rect_type));
  if (!ground) return refused("invalid_rect_type");
  *corrective = *ground;
  return nullptr;
}

json AppApi::rectificative_preview(const json& invoice_id, const json& rect_type) const {
  std::string corrective;
  if (json refused = cancellation_refusal(invoice_id, rect_type, &corrective); !refused.is_null()) {
    return refused;
  }
  models::Invoice rectificative;
  const json draft =
      require(invoice_service())
          .rectificative_draft(to_id(invoice_id), corrective, current_lang(), &rectificative);
  if (!utils::truthy(field(draft, "success"))) return worded(creation_failure(draft), draft);
  return prepared_for_issue(std::move(rectificative));
}

json AppApi::cancel_invoice(const json& invoice_id, const json& rect_type) {
  std::string corrective;
  if (json refused = cancellation_refusal(invoice_id, rect_type, &corrective); !refused.is_null()) {
    return refused;
  }
  const json result =
      require(invoice_service())
          .create_rectificative(to_id(invoice_id), corrective, system_info(), current_lang());
  if (!utils::truthy(field(result, "success"))) return worded(creation_failure(result), result);
  // The issue path names the row it stored: two issuers may hold the same corrective number.
  const json new_id = field(result, "invoice_id");
  return {{"ok", true},
          {"rectificative_number", utils::strip(service_text(result, "invoice_number"))},
          {"rectificative_id", new_id.is_number_integer() && new_id != 0 ? new_id : json()}};
}

json AppApi::annulment_preview(const json& invoice_id) const {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  models::Invoice record;
  const json draft = require(invoice_service()).annulment_draft(to_id(invoice_id), &record);
  if (!utils::truthy(field(draft, "success"))) return worded(annulment_failure(draft), draft);
  return {{"ok", true}, {"invoice", record.to_dict()}};
}

json AppApi::annul_invoice(const json& invoice_id) {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  const json result = require(invoice_service()).annul_invoice(to_id(invoice_id), system_info());
  if (!utils::truthy(field(result, "success"))) return worded(annulment_failure(result), result);
  return {{"ok", true}, {"annulment_id", field(result, "annulment_id")}};
}

json AppApi::delete_invoice(const json& invoice_id) {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  const int64_t id = to_id(invoice_id);
  const json row = storage_service_->get_invoice_by_id(id);
  if (row.is_null()) return refused("not_found");
  if (accepted_by_aeat(text_or_empty(field(row, "aeat_status")))) return refused("aeat_accepted");
  try {
    return require(invoice_service()).delete_invoice(id) ? json{{"ok", true}}
                                                         : refused("storage_error");
  } catch (const services::ChainNotHead&) {
    return refused("not_chain_head");
  } catch (const services::RecordInFlight& e) {
    return worded({{"ok", false}, {"reason", "in_flight"}, {"error", e.what()}});
  } catch (const services::InvoiceHasPayments& e) {
    return worded({{"ok", false}, {"reason", "has_payments"}, {"error", e.what()}});
  } catch (const services::ChainStopped& e) {
    // It waits for the hub, as an issue does; the words name what ends the wait.
    return worded({{"ok", false}, {"reason", "chain_waits"}, {"error", e.what()}});
  } catch (const std::invalid_argument& e) {
    return worded({{"ok", false}, {"reason", "not_deleted"}, {"error", e.what()}});
  }
}

json AppApi::correct_rejected_invoice(const json& invoice_id, const json& changes) {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  const int64_t id = to_id(invoice_id);
  // The PDF drawn again prints the payment means it printed before.
  json extras = json::object();
  try {
    const json row = with_pay_link({{"db_id", id}});
    for (const char* key : {"pay_link", "pay_debit"}) {
      if (utils::truthy(field(row, key))) extras[key] = row[key];
    }
  } catch (const std::exception& e) {
    logger()->debug("pay link lookup failed: {}", e.what());
  }
  const services::CorrectionResult result =
      require(invoice_service())
          .correct_rejected_invoice(id, object_or_empty(changes), system_info(), current_lang(),
                                    extras);
  if (result.ok) return {{"ok", true}, {"message", result.message}};
  if (!result.refusal) return worded({{"ok", false}, {"error", result.message}});
  return refused_by_rule(
      {{"ok", false}, {"reason", result.refusal->reason}, {"error", result.message}},
      services::billing_rule::to_json(*result.refusal));
}

json AppApi::resend_invoice(const json& invoice_id) {
  if (json refused = mirrored_guard("invoices", invoice_id); !refused.is_null()) return refused;
  try {
    if (!storage_service_->requeue_for_aeat(to_id(invoice_id))) return refused("not_resendable");
  } catch (const services::billing_rule::BillingRefused& refused) {
    return refused_by_rule({{"ok", false}, {"reason", refused.reason()}, {"error", refused.what()}},
                           services::billing_rule::to_json(refused.refusal()));
  }
  try {
    if (services::BackgroundService* queue = background_service()) queue->request_run();
  } catch (const std::exception& e) {
    logger()->debug("queue run request failed: {}", e.what());
  }
  return {{"ok", true}};
}

void AppApi::register_invoice_upkeep_methods() {
  methods_.add({.name = "cancel_invoice"},
               [this](const Args& args) { return cancel_invoice(args[0], args[1]); });
  methods_.add({.name = "annul_invoice"},
               [this](const Args& args) { return annul_invoice(args[0]); });
  methods_.add({.name = "delete_invoice"},
               [this](const Args& args) { return delete_invoice(args[0]); });
  methods_.add({.name = "correct_rejected_invoice"},
               [this](const Args& args) { return correct_rejected_invoice(args[0], args[1]); });
  methods_.add({.name = "resend_invoice"},
               [this](const Args& args) { return resend_invoice(args[0]); });
  register_invoice_xml_methods();
}

}  // namespace qv::api
