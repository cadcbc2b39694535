#include "services/recurring/recurring_service.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"

namespace qv::services {

using std::chrono::year_month_day;

RecurringInvoice RecurringInvoice::from_dict(const json& map) {
  RecurringInvoice r;
  read_template_fields(map, r, false);
  if (map.is_object() && map.contains("customer_nif") && !map["customer_nif"].is_null()) {
    r.customer_nif = utils::to_str(map["customer_nif"]);
  }
  return r;
}

json RecurringInvoice::to_dict() const { return template_map(*this, "customer_nif", customer_nif); }

RecurringService::RecurringService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

StorageService& RecurringService::storage() { return storage_.get(); }

int64_t RecurringService::create_recurring(const RecurringInvoice& recurring) {
  check_before_save(recurring);
  return storage().save_recurring_invoice(recurring.to_dict());
}

bool RecurringService::update_recurring(const RecurringInvoice& recurring) {
  if (recurring.id.value_or(0) == 0) return false;
  check_before_save(recurring);
  json changes = recurring.to_dict();
  changes.erase("id");
  return storage().update_recurring_invoice(*recurring.id, changes);
}

bool RecurringService::cancel_recurring(int64_t recurring_id) {
  return storage().deactivate_recurring_invoice(recurring_id);
}

std::vector<RecurringInvoice> RecurringService::get_all_recurring() {
  std::vector<RecurringInvoice> out;
  for (const auto& row : storage().get_all_recurring_invoices()) {
    out.push_back(RecurringInvoice::from_dict(row));
  }
  return out;
}

std::optional<RecurringInvoice> RecurringService::get_recurring(int64_t recurring_id) {
  const json row = storage().get_recurring_invoice(recurring_id);
  if (row.is_null() || row.empty()) return std::nullopt;
  return RecurringInvoice::from_dict(row);
}

std::vector<RecurringInvoice> RecurringService::get_due_for_generation(
    std::optional<year_month_day> check_date) {
  const std::string day = utils::format_iso_date(check_date.value_or(local_today()));
  std::vector<RecurringInvoice> out;
  for (const auto& row : storage().get_due_recurring_invoices(day)) {
    out.push_back(RecurringInvoice::from_dict(row));
  }
  return out;
}

json RecurringService::get_history(int64_t recurring_id) {
  return storage().get_recurring_history(recurring_id);
}

year_month_day RecurringService::calculate_next_date(const RecurringInvoice& recurring,
                                                     year_month_day from) {
  return next_template_date(recurring, from);
}

}  // namespace qv::services
