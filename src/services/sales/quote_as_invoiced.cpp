/*
 * Turns a stored budget into an in-memory invoice so that its total follows the rules of a real
 * issue. The budget's JSON fields become the recipient, lines and rate, as_issued applies the
 * country rules and then the surcharge, and quote_total reads the total off the result. Nothing
 * here saves anything.
 */
#include "services/sales/quote_as_invoiced.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "models/invoice_figures.h"
#include "services/issuing/invoice_service.h"
#include "services/sales/budget_service.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

// A map that is no object, a missing key and a falsy value all give an empty string.
std::string text_of(const json& map, const char* key) {
  const json value = map.is_object() ? map.value(key, json()) : json();
  return utils::truthy(value) ? utils::to_str(value) : "";
}

std::vector<models::InvoiceItem> budget_lines(const json& budget) {
  std::vector<models::InvoiceItem> lines;
  const json items = budget.value("items", json::array());
  // An "items" value that is no list yields no lines instead of failing.
  if (items.is_array()) {
    for (const json& item : items) lines.push_back(models::InvoiceItem::from_dict(item));
  }
  return lines;
}

}  // namespace

models::Invoice as_issued(const InvoiceService* issuing, models::Invoice invoice) {
  // Without an invoice service the invoice comes back as it was built, with neither step applied.
  if (issuing) {
    issuing->apply_country_rules(invoice);
    issuing->apply_recargo(invoice);
  }
  return invoice;
}

models::Invoice quote_as_invoiced(const InvoiceService* issuing, const json& budget,
                                  const models::Issuer& issuer, const std::string& invoice_type) {
  // Missing, null or unreadable as a number, the rate counts as 0.
  const json irpf = budget.value("irpf_rate", json());
  return as_issued(issuing,
                   models::Invoice(models::InvoiceFields{
                       .issuer = issuer,
                       .recipient = models::Recipient(
                           models::RecipientFields{.name = text_of(budget, "customer_name"),
                                                   .address = text_of(budget, "customer_address"),
                                                   .nif = text_of(budget, "customer_nif")}),
                       .items = budget_lines(budget),
                       .invoice_type = invoice_type,
                       .irpf_rate = irpf.is_null() ? 0.0 : utils::to_float(irpf).value_or(0.0),
                   }));
}

utils::Decimal quote_total(const InvoiceService* issuing, const StorageService& storage,
                           const json& budget) {
  // The empty object passes no issuer data of the request's own, so the issuer is resolved from
  // the store.
  const models::Issuer issuer = issuer_from_block(resolve_issuer_data(storage, json::object()));
  return models::invoice_figures(quote_as_invoiced(issuing, budget, issuer, "F1")).total;
}

}  // namespace qv::services
