// A draft delivery note copied from an approved budget or an open proforma, which is then marked
// converted with the note's number and holds what derives from it to its total.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "models/budget.h"
#include "services/sales/quote_as_invoiced.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_values.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace qv::services {
using namespace sales_note_values;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.sales_note_service");
}

template <class Statuses>
bool allowed(const Statuses& statuses, const std::string& status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// The code of the catalogue product of a line: by its code, else by its description.
std::string product_code_for(const StorageService& storage, const models::InvoiceItem& item) {
  // An item code that finds no product falls through to the lookup by description, and the code
  // given back is the catalogue's own, not the item's. A lookup that throws is logged and ends in
  // an empty code, so a catalogue error costs the line its code but does not stop the note.
  try {
    if (!item.product_code.empty()) {
      const json product = storage.get_product(item.product_code);
      if (product.is_object()) return text_of(product, "code");
    }
    const json product = storage.get_product_by_name(item.description);
    if (product.is_object()) return text_of(product, "code");
  } catch (const std::exception& error) {
    logger()->debug("product lookup failed: {}", error.what());
  }
  return "";
}

}  // namespace

json SalesNoteService::create_from_budget(const json& budget_id) const {
  const int64_t id = required_int(budget_id, "budget_id");
  // The status test and the mark are one step against another copy of this process.
  const std::lock_guard<std::mutex> hold(copy_mutex_);
  // Read while the lock is held, so a call that waited for it sees the status the earlier one
  // stored.
  const json row = storage_->get_budget(id);
  if (!row.is_object()) return json{{"ok", false}, {"reason", "not_found"}};
  const models::Budget budget = models::Budget::from_dict(row);
  // Proformas and budgets are each held to their own list of statuses.
  const bool ok_status = budget.is_proforma()
                             ? allowed(sales_note_service::PROFORMA_SOURCE_STATUSES, budget.status)
                             : allowed(sales_note_service::BUDGET_SOURCE_STATUSES, budget.status);
  if (!ok_status) return json{{"ok", false}, {"reason", "source_status"}};

  json lines = json::array();
  for (const models::InvoiceItem& item : budget.items) {
    const double quantity = item.quantity.as_double();
    lines.push_back(json{{"product_code", product_code_for(*storage_, item)},
                         {"description", item.description},
                         {"quantity", quantity > 0 ? item.quantity.to_json() : json(1)},
                         {"unit_price", item.net_unit_price()},
                         {"vat_rate", item.vat_rate},
                         {"regime_code", item.regime_code},
                         {"operation_type", item.operation_type}});
  }
  const json payload{{"customer_name", budget.customer_name},
                     {"customer_nif", budget.customer_nif},
                     {"customer_address", budget.customer_address},
                     {"customer_email", budget.customer_email},
                     {"delivery_address", budget.customer_address},
                     {"notes", budget.notes},
                     {"lines", std::move(lines)},
                     {"source_type", budget.is_proforma() ? "proforma" : "budget"},
                     {"source_id", id},
                     {"source_ref", budget.full_budget_number()}};
  json answer = save_note(payload);
  // A refused save goes back to the caller as it came, and the budget keeps its status. An answer
  // without "ok" counts as refused.
  if (!answer.value("ok", false)) return answer;
  // The mark comes after the save because it records the new note's number. The total is worked
  // out from the row read at the start, before the mark changes the stored budget.
  storage_->set_budget_derived(id, text_of(answer, "full_number"), "converted",
                               quote_total(invoice_.get(), *storage_, row).to_plain());
  return answer;
}

}  // namespace qv::services
