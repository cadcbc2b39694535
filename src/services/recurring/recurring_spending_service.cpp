#include "services/recurring/recurring_spending_service.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/issuing/recurring_schedule.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

using std::chrono::year_month_day;

namespace {

constexpr int64_t DEFAULT_DUE_DAYS = 30;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = utils::get_logger("services.recurring_spending_service");
  return log;
}

year_month_day parse_day(const std::string& text) {
  const std::optional<year_month_day> date = utils::parse_iso_date(text);
  if (!date) {
    throw std::invalid_argument("time data '" + text + "' does not match format '%Y-%m-%d'");
  }
  return *date;
}

std::string text_of(const json& value) { return value.is_null() ? "" : utils::to_str(value); }

year_month_day local_today() { return utils::date_of(utils::now_local()); }

json optional_int(const std::optional<int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

void refuse_negative_days(const RecurringSpending& recurring) {
  if (recurring.custom_days.value_or(0) < 0) {
    throw std::invalid_argument("custom_days must not be negative");
  }
}

}  // namespace

RecurringSpending::RecurringSpending() : template_data(json::object()) {}

RecurringSpending RecurringSpending::from_dict(const json& map) {
  RecurringSpending r;
  const auto has = [&](const char* key) { return map.is_object() && map.contains(key); };
  if (has("id") && !map["id"].is_null()) r.id = utils::to_int(map["id"]);
  if (has("name")) r.name = text_of(map["name"]);
  if (has("supplier_nif")) r.supplier_nif = text_of(map["supplier_nif"]);
  if (has("schedule_type")) r.schedule_type = text_of(map["schedule_type"]);
  if (has("custom_days") && !map["custom_days"].is_null()) {
    r.custom_days = utils::to_int(map["custom_days"]);
    if (!r.custom_days) throw std::invalid_argument("custom_days is not a whole number");
  }
  if (has("day_of_month") && !map["day_of_month"].is_null()) {
    const std::optional<int64_t> day = utils::to_int(map["day_of_month"]);
    if (!day) throw std::invalid_argument("day_of_month is not a whole number");
    r.day_of_month = *day;
  }
  if (has("next_generation_date") && map["next_generation_date"].is_string()) {
    const std::string text = map["next_generation_date"].get<std::string>();
    r.next_generation_date = text.empty() ? text : utils::format_iso_date(parse_day(text));
  }
  if (has("last_generated_date") && map["last_generated_date"].is_string()) {
    const std::string text = map["last_generated_date"].get<std::string>();
    if (!text.empty()) r.last_generated_date = parse_day(text);
  }
  if (has("is_active")) r.is_active = utils::truthy(map["is_active"]);
  if (has("template_data")) r.template_data = map["template_data"];
  if (has("created_at") && map["created_at"].is_string()) r.created_at = map["created_at"];
  if (has("updated_at") && map["updated_at"].is_string()) r.updated_at = map["updated_at"];
  return r;
}

json RecurringSpending::to_dict() const {
  json out = json::object();
  out["id"] = optional_int(id);
  out["name"] = name;
  out["supplier_nif"] = supplier_nif;
  out["schedule_type"] = schedule_type;
  out["custom_days"] = optional_int(custom_days);
  out["day_of_month"] = day_of_month;
  out["next_generation_date"] = next_generation_date ? json(*next_generation_date) : json(nullptr);
  out["last_generated_date"] =
      last_generated_date ? json(utils::format_iso_date(*last_generated_date)) : json(nullptr);
  out["is_active"] = is_active ? 1 : 0;
  out["template_data"] = template_data;
  return out;
}

RecurringSpendingService::RecurringSpendingService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

StorageService& RecurringSpendingService::storage() {
  std::call_once(storage_once_, [this] {
    if (!storage_) storage_ = std::make_shared<StorageService>();
  });
  return *storage_;
}

int64_t RecurringSpendingService::create_recurring(const RecurringSpending& recurring) {
  refuse_negative_days(recurring);
  return storage().save_recurring_spending(recurring.to_dict());
}

bool RecurringSpendingService::update_recurring(const RecurringSpending& recurring) {
  if (recurring.id.value_or(0) == 0) return false;
  refuse_negative_days(recurring);
  json changes = recurring.to_dict();
  changes.erase("id");
  return storage().update_recurring_spending(*recurring.id, changes);
}

bool RecurringSpendingService::cancel_recurring(int64_t recurring_id) {
  return storage().update_recurring_spending(recurring_id, json{{"is_active", 0}});
}

bool RecurringSpendingService::delete_recurring(int64_t recurring_id) {
  return storage().delete_recurring_spending(recurring_id);
}

std::vector<RecurringSpending> RecurringSpendingService::get_all_recurring() {
  std::vector<RecurringSpending> out;
  for (const auto& row : storage().get_all_recurring_spendings()) {
    out.push_back(RecurringSpending::from_dict(row));
  }
  return out;
}

std::optional<RecurringSpending> RecurringSpendingService::get_recurring(int64_t recurring_id) {
  const json row = storage().get_recurring_spending(recurring_id);
  if (row.is_null() || row.empty()) return std::nullopt;
  return RecurringSpending::from_dict(row);
}

std::vector<RecurringSpending> RecurringSpendingService::get_due_for_generation(
    std::optional<year_month_day> check_date) {
  const std::string day = utils::format_iso_date(check_date.value_or(local_today()));
  std::vector<RecurringSpending> out;
  for (const auto& row : storage().get_due_recurring_spendings(day)) {
    out.push_back(RecurringSpending::from_dict(row));
  }
  return out;
}

year_month_day RecurringSpendingService::calculate_next_date(const RecurringSpending& recurring,
                                                             year_month_day from) {
  return services::calculate_next_date(recurring.schedule_type, recurring.custom_days,
                                       recurring.day_of_month, from);
}

GenerationResult RecurringSpendingService::generate_spending(
    const RecurringSpending& recurring, const CreateSpending& create_spending,
    std::optional<year_month_day> from_date) {
  const std::lock_guard<std::mutex> lock(run_mutex_);
  return generate_locked(recurring, create_spending, from_date.value_or(local_today()));
}

GenerationRun RecurringSpendingService::generate_all_due(const CreateSpending& create_spending,
                                                         std::optional<year_month_day> check_date) {
  const std::lock_guard<std::mutex> lock(run_mutex_);
  const year_month_day day = check_date.value_or(local_today());
  GenerationRun run;
  for (const auto& recurring : get_due_for_generation(day)) {
    const GenerationResult result = generate_locked(recurring, create_spending, day);
    if (result.success) {
      ++run.generated;
    } else {
      ++run.failed;
      run.failures.push_back(recurring.name + ": " + result.message);
    }
  }
  return run;
}

GenerationResult RecurringSpendingService::generate_locked(const RecurringSpending& recurring,
                                                           const CreateSpending& create_spending,
                                                           year_month_day day) {
  bool advanced = false;
  const auto put_back = [&] {
    if (!advanced) return;
    try {
      storage().update_recurring_spending(
          recurring.id.value_or(0),
          json{{"last_generated_date", recurring.last_generated_date
                                           ? json(utils::format_iso_date(*recurring.last_generated_date))
                                           : json(nullptr)},
               {"next_generation_date", recurring.next_generation_date
                                            ? json(*recurring.next_generation_date)
                                            : json(nullptr)}});
    } catch (const std::exception& e) {
      logger()->error("Could not put back the dates of recurring spending {}: {}",
                      recurring.id.value_or(0), e.what());
    }
  };
  try {
    const json data = recurring.template_data.is_object() ? recurring.template_data : json::object();
    const auto pick = [&](const char* key, const json& fallback) {
      return data.contains(key) ? data[key] : fallback;
    };
    int64_t due_days = DEFAULT_DUE_DAYS;
    if (data.contains("due_days") && utils::truthy(data["due_days"])) {
      const std::optional<int64_t> days = utils::to_int(data["due_days"]);
      if (!days) {
        throw std::invalid_argument("invalid literal for int() with base 10: " +
                                    data["due_days"].dump());
      }
      due_days = *days;
    }
    const year_month_day due{std::chrono::sys_days{day} + std::chrono::days{due_days}};
    if (!due.ok()) throw std::out_of_range("due date out of range");
    json payload = json::object();
    payload["supplier_nif"] = pick("supplier_nif", recurring.supplier_nif);
    payload["supplier_name"] = pick("supplier_name", "");
    payload["invoice_number"] = pick("invoice_number", "");
    payload["concept"] = pick("concept", "");
    payload["category"] = pick("category", "");
    payload["base"] = pick("base", 0.0);
    payload["vat_rate"] = pick("vat_rate", 21.0);
    payload["irpf_rate"] = pick("irpf_rate", 0.0);
    payload["currency"] = pick("currency", "EUR");
    payload["issue_date"] = utils::format_iso_date(day);
    payload["due_date"] = utils::format_iso_date(due);
    payload["status"] = "pending";
    payload["source"] = "recurring";
    payload["notes"] = pick("notes", "Generated from: " + recurring.name);
    for (const char* key : {"vat_amount", "irpf_amount", "total"}) {
      if (data.contains(key) && !data[key].is_null()) payload[key] = data[key];
    }

    // Advanced before the spending exists: a failure after it is made never leaves the
    // template due for a second one.
    const year_month_day next = calculate_next_date(recurring, day);
    storage().update_recurring_spending(recurring.id.value_or(0),
                                        json{{"last_generated_date", utils::format_iso_date(day)},
                                             {"next_generation_date", utils::format_iso_date(next)}});
    advanced = true;
    const json result = create_spending(payload);
    if (!result.is_object()) throw std::runtime_error("the spending service answered no map");
    if (!utils::truthy(result.value("ok", json(false)))) {
      put_back();
      const json reason = result.value("reason", json());
      return {false, utils::truthy(reason) ? utils::to_str(reason) : "create_failed", std::nullopt};
    }
    const json id = result.value("id", json());
    return {true, "Spending generated", id.is_null() ? std::nullopt : utils::to_int(id)};
  } catch (const std::exception& e) {
    put_back();
    return {false, std::string("Error generating spending: ") + e.what(), std::nullopt};
  }
}

}  // namespace qv::services
