// An approved quote copied into a new draft proforma in the proforma series in use; the quote
// holds what derives from it to its total.
#include <nlohmann/json.hpp>

#include "services/sales/budget_service.h"
#include "services/sales/quote_as_invoiced.h"
#include "services/store/storage_service.h"
#include "utils/timezone.h"

namespace qv::services {

// Only an approved quote qualifies; a proforma is refused as a source. The quote itself is updated
// last, once the proforma has been stored.
BudgetAnswer BudgetService::create_proforma_from_budget(int64_t budget_id) const {
  const std::optional<models::Budget> source = get_budget(budget_id);
  if (!source) return {std::nullopt, "not_found"};
  if (source->is_proforma()) return {std::nullopt, "source_kind"};
  if (source->status != "approved") return {std::nullopt, "source_status"};

  const std::vector<std::string> series_in_use = storage_->get_budget_series("proforma");
  models::Budget proforma;
  // The first series reported in use is taken. With none, the name is built from the current local
  // year, so 2031 would give PF-2031.
  if (!series_in_use.empty()) {
    proforma.series = series_in_use.front();
  } else {
    proforma.series = "PF-" + std::to_string(utils::now_local().year);
  }
  // The number is drawn from the chosen series, so the series must be set first.
  proforma.budget_number = storage_->get_next_budget_number(proforma.series);
  proforma.issue_date = utils::now_local();
  // The validity date is carried over unchanged although the issue date is new. Payment-link and
  // payment fields are not copied, so the quote's link stays with the quote.
  proforma.valid_until = source->valid_until;
  proforma.customer_nif = source->customer_nif;
  proforma.customer_name = source->customer_name;
  proforma.customer_address = source->customer_address;
  proforma.customer_email = source->customer_email;
  proforma.items = source->items;
  proforma.banking = source->banking;
  proforma.irpf_rate = source->irpf_rate;
  proforma.payment_method = source->payment_method;
  proforma.payment_terms = source->payment_terms;
  proforma.notes = source->notes;
  proforma.doc_kind = "proforma";

  // The draft is moved from here; later steps must read stored.budget instead.
  BudgetAnswer stored = create_budget(std::move(proforma));
  if (!stored.budget)
    return {std::nullopt, stored.message.empty() ? "save_failed" : stored.message};
  // Links the quote to the stored proforma's number and saves the quote's total as plain text. It
  // must follow the failure check above, or a quote could point to a proforma that does not exist.
  storage_->set_budget_derived(
      budget_id, stored.budget->full_budget_number(), "converted",
      quote_total(invoice_.get(), *storage_, storage_->get_budget(budget_id)).to_plain());
  return stored;
}

}  // namespace qv::services
