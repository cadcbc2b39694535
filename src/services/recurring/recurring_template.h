// What recurring invoice and spending templates share: the schedule fields, their map form in
// the store and the check made before one is saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// The template's dates as read (last_generated_date, next_generation_date), and the ones a
// generation on `day` moves it to.
json template_dates(const RecurringTemplate& recurring);
json dates_generated_on(const RecurringTemplate& recurring, std::chrono::year_month_day day);

// The store a template service was given, or the default one built on its first use.
class TemplateStore {
 public:
  explicit TemplateStore(std::shared_ptr<StorageService> storage) : storage_(std::move(storage)) {}
  StorageService& get();

 private:
  std::once_flag once_;
  std::shared_ptr<StorageService> storage_;
};

// The answer of one generation: success, message, the id of the document made.
struct GenerationResult {
  bool success = false;
  std::string message;
  std::optional<int64_t> id;
  // Another run had claimed the template's period first: nothing was made, and a run over the
  // due templates counts it neither way.
  bool claimed_elsewhere = false;
};

// The answer of a run over every due template.
struct GenerationRun {
  int generated = 0;
  int failed = 0;
  std::vector<std::string> failures;  // "name: message"
  // The run ended at the stop's request before every due template was reached.
  bool stopped = false;
};

// The records of stored rows, in their order.
template <typename Template>
std::vector<Template> records_of(const json& rows) {
  std::vector<Template> out;
  for (const auto& row : rows) out.push_back(Template::from_dict(row));
  return out;
}

// The record of one stored row; none when the store gave nothing.
template <typename Template>
std::optional<Template> record_of(const json& row) {
  if (row.is_null() || row.empty()) return std::nullopt;
  return Template::from_dict(row);
}

// Generates each template in turn: a failure is counted and named, and never stops the rest.
// A stop requested ends the run between two templates, the ones not reached left due.
template <typename Template, typename Generate>
GenerationRun generate_each(const std::vector<Template>& due, Generate generate,
                            std::stop_token stop = {}) {
  GenerationRun run;
  for (const Template& recurring : due) {
    if (stop.stop_requested()) {
      run.stopped = true;
      break;
    }
    const GenerationResult result = generate(recurring);
    if (result.claimed_elsewhere) continue;
    if (result.success) {
      ++run.generated;
    } else {
      ++run.failed;
      run.failures.push_back(recurring.name + ": " + result.message);
    }
  }
  return run;
}

// A template moved to its next date before its document is made (so a made document never
// leaves it due again), and put back when the document is not made: unless keep() was called,
// the destructor writes the previous dates back (a failure there is logged).
class TemplateAdvance {
 public:
  // Moves the dates (both keys) from `from` to `to`; false when the template no longer held
  // the next date of `from`, because another run moved it first.
  using Update = std::function<bool(const json& from, const json& to)>;
  // Writes last_generated_date = `day` and the next date counted from it over the template's
  // dates as read; throws what the rule or `update` throw, with nothing advanced.
  TemplateAdvance(const RecurringTemplate& recurring, std::chrono::year_month_day day,
                  Update update, std::string logger_name);
  ~TemplateAdvance();
  TemplateAdvance(const TemplateAdvance&) = delete;
  TemplateAdvance& operator=(const TemplateAdvance&) = delete;

  // False when another run had moved the dates: the period is theirs, nothing is put back.
  bool claimed() const { return claimed_; }
  void keep() { kept_ = true; }

 private:
  json previous_;
  json advanced_;
  bool claimed_ = false;
  Update update_;
  std::string logger_name_;
  int64_t id_;
  bool kept_ = false;
};

// Today on the computer's local clock.
std::chrono::year_month_day local_today();

}  // namespace qv::services
