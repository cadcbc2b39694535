// Delivered notes of one customer billed on one invoice: the confirmation a simplified invoice
// above the ticket limit needs, and the issuer block and identification the note service issues
// with.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/system_info.h"
#include "services/sales/sales_note_service.h"
#include "services/store/billing_rule.h"
#include "services/store/storage_service.h"
#include "utils/decimal.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::api {
void AppApi::register_sales_note_invoicing_methods() {
  methods_.add({.name = "invoice_sales_notes"},
               [this](const Args& args) { return invoice_sales_notes(args); });
}

namespace {

json note_ids_of(const Args& args) { return utils::truthy(args[0]) ? args[0] : json::array(); }

// A type that is no text is no type the service knows: it refuses it as invalid_type.
std::string invoice_type_of(const Args& args) {
  return args[1].is_string() ? args[1].get<std::string>() : "";
}

json payment_method_of(const Args& args) { return utils::truthy(args[3]) ? args[3] : json("01"); }

}  // namespace

json AppApi::notes_over_limit(const Args& args) const {
  if (invoice_type_of(args) != "F2" || utils::truthy(args[4])) return nullptr;
  // Each note counts once, as the service bills it; ids it will refuse add nothing. The totals
  // are added in cents: notes of 400.00 in all are not over the limit, though a sum of their
  // doubles can be (47.61 + 18.92 + 23.91 + 64.11 + 170.65 + 74.80 = 400.00000000000006).
  utils::Decimal total = utils::round_cents(utils::Decimal(0));
  for (const int64_t id : services::sales_note_service::unique_note_ids(note_ids_of(args)).ids) {
    const json found = sales_notes().get_note(id);
    if (utils::truthy(found.value("ok", json()))) {
      total += utils::round_cents(
          utils::Decimal::from_double(number_or_zero(field(found["note"], "total_amount"))));
    }
  }
  const double sum = total.to_double();
  return sum > F2_TICKET_LIMIT ? f2_over_limit(sum) : json(nullptr);
}

json AppApi::notes_invoice_preview(const Args& args) const {
  if (json refused = notes_over_limit(args); !refused.is_null()) return refused;
  json answer =
      sales_notes().notes_invoice(note_ids_of(args), invoice_type_of(args), budget_issuer_data(),
                                  number_or_zero(args[2]), payment_method_of(args));
  if (!utils::truthy(answer.value("ok", json()))) return worded(answer);
  const models::Invoice invoice = models::Invoice::from_dict(answer["invoice"]);
  // Refused as the billing rule would refuse it once stored, so that no card is shown for it.
  std::vector<int64_t> ids;
  for (const json& id : list_or_empty(note_ids_of(args))) {
    if (const std::optional<int64_t> whole = utils::to_int(id)) ids.push_back(*whole);
  }
  const utils::Decimal total = models::invoice_figures(invoice).total;
  if (const auto refused = storage_service_->with_connection([&](utils::sqlite::Connection& conn) {
        return services::billing_rule::notes_refusal(conn, ids, total);
      })) {
    return refused_by_rule({{"ok", false}, {"reason", "invoice_failed"}, {"message", refused->message}},
                           services::billing_rule::to_json(*refused));
  }
  return prepared_for_issue(invoice);
}

json AppApi::invoice_sales_notes(const Args& args) {
  const services::SalesNoteService& service = sales_notes();
  const json note_ids = note_ids_of(args);
  const std::string invoice_type = invoice_type_of(args);
  if (json refused = notes_over_limit(args); !refused.is_null()) return refused;
  const json issuer = budget_issuer_data();
  const models::SystemInfo system = system_info();
  const std::string language = current_lang();
  const double irpf_rate = number_or_zero(args[2]);
  const json payment_method = payment_method_of(args);
  json answer = service.invoice_notes(note_ids, invoice_type, issuer, &system, language, irpf_rate,
                                      payment_method);
  if (utils::truthy(answer.value("ok", json()))) {
    apply_hub_store(answer.value("invoice_id", json()), {{"store_id", args[5]}});
  }
  return worded(answer, answer);
}

}  // namespace qv::api
