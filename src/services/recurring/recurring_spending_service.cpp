/*
 * Keeps recurring spending templates and turns due ones into spendings through a callback the
 * caller supplies. Records travel as maps: rows from the store pass through from_dict on the way
 * in and to_dict on the way out, with the shared schedule fields handled by the recurring_template
 * helpers. Both generation entry points take run_mutex_ and then go through generate_locked, which
 * builds the payload, moves the template's dates, calls the callback and keeps the move only on
 * success. Errors inside one generation become a failed result, while errors from the plain store
 * calls reach the caller.
 */
#include "services/recurring/recurring_spending_service.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"

namespace qv::services {

using std::chrono::year_month_day;

namespace {

// Days from issue to due date when the template data gives no due_days, or gives a null or zero
// one.
constexpr int64_t DEFAULT_DUE_DAYS = 30;

}  // namespace

// Passing true lets an empty next date through as it is, where a filled one must parse. A null
// supplier is treated like an absent one and leaves the text empty.
RecurringSpending RecurringSpending::from_dict(const json& map) {
  RecurringSpending r;
  read_template_fields(map, r, true);
  if (map.is_object() && map.contains("supplier_nif") && !map["supplier_nif"].is_null()) {
    r.supplier_nif = utils::to_str(map["supplier_nif"]);
  }
  return r;
}

json RecurringSpending::to_dict() const {
  return template_map(*this, "supplier_nif", supplier_nif);
}

RecurringSpendingService::RecurringSpendingService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

StorageService& RecurringSpendingService::storage() { return storage_.get(); }

int64_t RecurringSpendingService::create_recurring(const RecurringSpending& recurring) {
  check_before_save(recurring);
  return storage().save_recurring_spending(recurring.to_dict());
}

// An id of 0 counts as no id, so nothing is checked or written for it. The id goes to the store as
// its own argument and is taken out of the map, leaving only columns to change.
bool RecurringSpendingService::update_recurring(const RecurringSpending& recurring) {
  if (recurring.id.value_or(0) == 0) return false;
  check_before_save(recurring);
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
  return records_of<RecurringSpending>(storage().get_all_recurring_spendings());
}

std::optional<RecurringSpending> RecurringSpendingService::get_recurring(int64_t recurring_id) {
  return record_of<RecurringSpending>(storage().get_recurring_spending(recurring_id));
}

std::vector<RecurringSpending> RecurringSpendingService::get_due_for_generation(
    std::optional<year_month_day> check_date) {
  const std::string day = utils::format_iso_date(check_date.value_or(local_today()));
  return records_of<RecurringSpending>(storage().get_due_recurring_spendings(day));
}

year_month_day RecurringSpendingService::calculate_next_date(const RecurringSpending& recurring,
                                                             year_month_day from) {
  return next_template_date(recurring, from);
}

GenerationResult RecurringSpendingService::generate_spending(
    const RecurringSpending& recurring, const CreateSpending& create_spending,
    std::optional<year_month_day> from_date) {
  // The lock is held through the callback as well, so the callback must not call back into either
  // generation method of the same service: std::mutex is not recursive.
  const std::lock_guard<std::mutex> lock(run_mutex_);
  return generate_locked(recurring, create_spending, from_date.value_or(local_today()));
}

GenerationRun RecurringSpendingService::generate_all_due(const CreateSpending& create_spending,
                                                         std::optional<year_month_day> check_date,
                                                         std::stop_token stop) {
  // Taken once for the whole run, which is why the loop calls generate_locked and not
  // generate_spending, as that would lock the same mutex again.
  const std::lock_guard<std::mutex> lock(run_mutex_);
  // The day is fixed before the list is read, so a run that passes midnight still selects and
  // dates every spending by the same day.
  const year_month_day day = check_date.value_or(local_today());
  return generate_each(
      get_due_for_generation(day),
      [&](const RecurringSpending& recurring) {
        return generate_locked(recurring, create_spending, day);
      },
      stop);
}

// Expects run_mutex_ to be held by the caller. The payload is complete before the template is
// touched, so bad template data fails without any write to the store.
GenerationResult RecurringSpendingService::generate_locked(const RecurringSpending& recurring,
                                                           const CreateSpending& create_spending,
                                                           year_month_day day) {
  try {
    const json data =
        recurring.template_data.is_object() ? recurring.template_data : json::object();
    // The fallback serves only for an absent key: a key present with null is passed on as null.
    const auto pick = [&](const char* key, const json& fallback) {
      return data.contains(key) ? data[key] : fallback;
    };
    // Zero, null and other falsy values leave the default in place; a truthy value that does not
    // convert to an integer fails the generation.
    int64_t due_days = DEFAULT_DUE_DAYS;
    if (data.contains("due_days") && utils::truthy(data["due_days"])) {
      const std::optional<int64_t> days = utils::to_int(data["due_days"]);
      if (!days) {
        throw std::invalid_argument("invalid literal for int() with base 10: " +
                                    data["due_days"].dump());
      }
      due_days = *days;
    }
    // Counts calendar days, not months: issued on 2024-01-31 with the default 30, the spending is
    // due on 2024-03-01.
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
    // These amounts have no fallback. When the template lacks one or holds null, its key is left
    // out of the payload altogether.
    for (const char* key : {"vat_amount", "irpf_amount", "total"}) {
      if (data.contains(key) && !data[key].is_null()) payload[key] = data[key];
    }

    // From here until keep(), every way out of the scope, by return or by exception, makes the
    // destructor write the old dates back. The updater does not compare the dates it is handed as
    // expected and answers true, so the put-back applies once this constructor has returned.
    TemplateAdvance advance(
        recurring, day,
        [this, id = recurring.id.value_or(0)](const json&, const json& dates) {
          storage().update_recurring_spending(id, dates);
          return true;
        },
        "services.recurring_spending_service");
    const json result = create_spending(payload);
    if (!result.is_object()) throw std::runtime_error("the spending service answered no map");
    // A missing "ok" counts as a refusal. The message is the callback's reason, or "create_failed"
    // when that is absent or empty, and returning here undoes the advance.
    if (!utils::truthy(result.value("ok", json(false)))) {
      const json reason = result.value("reason", json());
      return {false, utils::truthy(reason) ? utils::to_str(reason) : "create_failed", std::nullopt};
    }
    // The spending exists now, so the new dates must stay: putting them back would leave the
    // template due for a spending already made.
    advance.keep();
    // The generation still counts as a success without an id; the result then just carries none.
    const json id = result.value("id", json());
    return {true, "Spending generated", id.is_null() ? std::nullopt : utils::to_int(id)};
  } catch (const std::exception& e) {
    return {false, std::string("Error generating spending: ") + e.what(), std::nullopt};
  }
}

}  // namespace qv::services
