// What recurring invoice and spending templates share: the schedule fields, their map form in
// the store and the check made before one is saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

struct RecurringTemplate {
  std::optional<int64_t> id;
  std::string name;
  std::string schedule_type = "monthly";
  std::optional<int64_t> custom_days;
  int64_t day_of_month = 1;
  // "YYYY-MM-DD" (a spending template may keep the empty text, and is then always due).
  std::optional<std::string> next_generation_date;
  std::optional<std::chrono::year_month_day> last_generated_date;
  bool is_active = true;
  json template_data = json::object();
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// The shared keys of a stored row or a page's map into `out`; absent keys keep the defaults.
// Throws std::invalid_argument for a date text that is not "YYYY-MM-DD", and for an empty next
// date unless `empty_next_date` allows it.
void read_template_fields(const json& map, RecurringTemplate& out, bool empty_next_date);

// The ten keys the store takes, the party's key after the name; no timestamps.
json template_map(const RecurringTemplate& recurring, const char* party_key,
                  const std::string& party);

// A negative custom_days would make the template due on every run: refused with
// std::invalid_argument before it is saved.
void check_before_save(const RecurringTemplate& recurring);

// The schedule rule of the templates (services/issuing/recurring_schedule).
std::chrono::year_month_day next_template_date(const RecurringTemplate& recurring,
                                               std::chrono::year_month_day from);

// The store a template service was given, or the default one built on its first use.
class TemplateStore {
 public:
  explicit TemplateStore(std::shared_ptr<StorageService> storage) : storage_(std::move(storage)) {}
  StorageService& get();

 private:
  std::once_flag once_;
  std::shared_ptr<StorageService> storage_;
};

// Today on the computer's local clock.
std::chrono::year_month_day local_today();

}  // namespace qv::services
