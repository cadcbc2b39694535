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

namespace qv::models {
struct SystemInfo;
}  // namespace qv::models

namespace qv::services {

class InvoiceService;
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

  // Issues one invoice from the template, dated today on the local clock, to the stored
  // customer of its key. The template is advanced first, over the dates it was read with, and
  // put back when the invoice is not issued, so an issued invoice never leaves it due again and
  // of the runs that read one due period (any process) only the one that advanced it issues;
  // the others answer "already_generated". Never throws.
  GenerationResult generate_invoice(const RecurringInvoice& recurring,
                                    InvoiceService& invoice_service,
                                    const models::SystemInfo& system_info,
                                    const std::string& language = "es");
  // Every template due today, one run at a time per service. Throws only when the due list
  // cannot be read.
  GenerationRun generate_all_due(InvoiceService& invoice_service,
                                 const models::SystemInfo& system_info,
                                 const std::string& language = "es");

 private:
  GenerationResult generate_locked(const RecurringInvoice& recurring,
                                   InvoiceService& invoice_service,
                                   const models::SystemInfo& system_info,
                                   const std::string& language);

  TemplateStore storage_;
  std::mutex run_mutex_;
};

}  // namespace qv::services
