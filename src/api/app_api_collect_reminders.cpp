// The payment reminders of overdue invoices: today's automatic batch previewed or run now, one
// reminder sent at once, and the reminder log. The reminder service does the work; the runs
// answer with its status merged in.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/collections/reminder_service.h"
#include "utils/pyconv.h"

namespace qv::api {

void AppApi::register_collect_reminder_methods() {
  if (!reminder_service_) return;
  // The run's answer with the status's keys; the status wins on a shared key.
  const auto with_status = [this](json answer) {
    answer.update(reminder_service_->status());
    return to_jsonable(answer);
  };
  methods_.add({.name = "preview_payment_reminders"}, [this, with_status](const Args&) {
    return with_status(reminder_service_->run(true));
  });
  methods_.add({.name = "run_payment_reminders"}, [this, with_status](const Args&) {
    return with_status(
        reminder_service_->run(false, nullptr, [this] { return stopping_.stop_requested(); }));
  });
  methods_.add({.name = "send_payment_reminder", .failure_reason = "exception"},
               [this](const Args& args) {
                 return to_jsonable(
                     reminder_service_->send_manual(json(to_id(args[0])), text_or_empty(args[1])));
               });
  methods_.add({.name = "get_payment_reminder_log"}, [this](const Args& args) {
    const std::optional<int64_t> invoice_id =
        utils::truthy(args[0]) ? std::optional<int64_t>(to_id(args[0])) : std::nullopt;
    return to_jsonable(json{{"ok", true}, {"rows", reminder_service_->log(invoice_id)}});
  });
}

}  // namespace qv::api
