// Recurring spendings of the bridge: the templates of expenses that come back on a schedule,
// saved and deleted unless pulled from another store, and the generation of those due.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/received/spending_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"

namespace qv::api {

void AppApi::register_finance_recurring_methods() {
  methods_.add(
      {.name = "get_recurring_spendings",
       .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) { return rows_answer(storage_service_->get_all_recurring_spendings()); });
  methods_.add({.name = "save_recurring_spending"}, [this](const Args& args) -> json {
    const json payload = utils::truthy(args[0]) ? args[0] : json::object();
    const json refused = mirrored_guard("recurring_spendings", field(payload, "id"));
    if (!refused.is_null()) return refused;
    const services::RecurringSpending record = services::RecurringSpending::from_dict(payload);
    if (record.id.value_or(0) != 0) {
      return {{"ok", recurring_spending_service_->update_recurring(record)}, {"id", *record.id}};
    }
    return {{"ok", true}, {"id", recurring_spending_service_->create_recurring(record)}};
  });
  methods_.add({.name = "delete_recurring_spending"}, [this](const Args& args) -> json {
    if (json refused = mirrored_guard("recurring_spendings", args[0]); !refused.is_null()) {
      return refused;
    }
    return {{"ok", recurring_spending_service_->delete_recurring(to_id(args[0]))}};
  });
  // The service runs one generation at a time: a second call waits for the first, then finds
  // its templates moved on, so no template makes two spendings for one due date.
  methods_.add({.name = "generate_due_recurring_spendings"}, [this](const Args&) -> json {
    const services::GenerationRun run = recurring_spending_service_->generate_all_due(
        [this](const json& payload) { return spendings().create_spending(payload); },
        utils::date_of(local_now()), stopping_.get_token());
    json answer = {{"ok", true},
                   {"generated", run.generated},
                   {"errors", run.failed},
                   {"failures", run.failures}};
    if (run.stopped) answer["stopped"] = true;
    return answer;
  });
}

}  // namespace qv::api
