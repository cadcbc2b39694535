// Recurring spending templates: a received invoice or other expense that comes back on a
// schedule, stored in the store's recurring_spendings table, and the generation of the
// spendings that have fallen due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "services/recurring/recurring_template.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

struct RecurringSpending : RecurringTemplate {
  std::string supplier_nif;

  // From a stored row or the page's map; absent keys keep their defaults. Throws
  // std::invalid_argument for a date text that is not "YYYY-MM-DD".
  static RecurringSpending from_dict(const json& map);
  // The ten keys the store takes (no timestamps).
  json to_dict() const;
};

// What makes a spending from a payload: answers a map with "ok" and "id", or "reason".
using CreateSpending = std::function<json(const json& payload)>;

class RecurringSpendingService {
 public:
  explicit RecurringSpendingService(std::shared_ptr<StorageService> storage_service = nullptr);

  // The store given, or the default one built on first use.
  StorageService& storage();

  // Throws std::invalid_argument for a negative custom_days (such a template would always be
  // due), and the store's errors.
  int64_t create_recurring(const RecurringSpending& recurring);
  bool update_recurring(const RecurringSpending& recurring);
  bool cancel_recurring(int64_t recurring_id);
  bool delete_recurring(int64_t recurring_id);
  std::vector<RecurringSpending> get_all_recurring();
  std::optional<RecurringSpending> get_recurring(int64_t recurring_id);
  // Active local templates due on or before the day (the local clock's today when none).
  std::vector<RecurringSpending> get_due_for_generation(
      std::optional<std::chrono::year_month_day> check_date = std::nullopt);
  static std::chrono::year_month_day calculate_next_date(const RecurringSpending& recurring,
                                                         std::chrono::year_month_day from);

  // One spending from the template, dated the generation day (the local clock's today when
  // none). The template is advanced first and put back when the spending is refused or fails,
  // so a made spending never leaves it due again. Never throws.
  GenerationResult generate_spending(
      const RecurringSpending& recurring, const CreateSpending& create_spending,
      std::optional<std::chrono::year_month_day> from_date = std::nullopt);
  // Every due template, one run at a time per service, until `stop` is requested. Throws only
  // when the due list cannot be read.
  GenerationRun generate_all_due(
      const CreateSpending& create_spending,
      std::optional<std::chrono::year_month_day> check_date = std::nullopt,
      std::stop_token stop = {});

 private:
  GenerationResult generate_locked(const RecurringSpending& recurring,
                                   const CreateSpending& create_spending,
                                   std::chrono::year_month_day day);

  TemplateStore storage_;
  std::mutex run_mutex_;
};

}  // namespace qv::services
