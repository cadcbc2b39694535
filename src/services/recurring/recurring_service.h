// Recurring invoice templates: which customer is invoiced, on which schedule and with what
// content, stored in the store's recurring_invoices table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/recurring/recurring_template.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

struct RecurringInvoice : RecurringTemplate {
  std::string customer_nif;

  // From a stored row or any map of the same keys; absent keys keep their defaults. Throws
  // std::invalid_argument for a date text that is not "YYYY-MM-DD", an empty next date included.
  static RecurringInvoice from_dict(const json& map);
  // The ten keys the store takes (no timestamps, no group).
  json to_dict() const;
};

class RecurringService {
 public:
  explicit RecurringService(std::shared_ptr<StorageService> storage_service = nullptr);

  // The store given, or the default one built on first use.
  StorageService& storage();

  // Throws std::invalid_argument for a negative custom_days, and the store's errors.
  int64_t create_recurring(const RecurringInvoice& recurring);
  // Replaces the whole template; false without an id.
  bool update_recurring(const RecurringInvoice& recurring);
  bool cancel_recurring(int64_t recurring_id);
  std::vector<RecurringInvoice> get_all_recurring();
  std::optional<RecurringInvoice> get_recurring(int64_t recurring_id);
  // Active templates due on or before the day (the local clock's today when none).
  std::vector<RecurringInvoice> get_due_for_generation(
      std::optional<std::chrono::year_month_day> check_date = std::nullopt);
  // The generations of a template, newest first, as the store lists them.
  json get_history(int64_t recurring_id);
  static std::chrono::year_month_day calculate_next_date(const RecurringInvoice& recurring,
                                                         std::chrono::year_month_day from);

 private:
  TemplateStore storage_;
};

}  // namespace qv::services
