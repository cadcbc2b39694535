#include "services/collections/payment_service.h"

#include <string>

#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/timezone.h"

namespace qv::services {

std::string_view PaymentService::derive_status(double total, double paid, std::string_view due_date,
                                               std::optional<std::chrono::year_month_day> today) {
  total = utils::round2(total);
  paid = utils::round2(paid);
  if (total < 0) {
    total = -total;
    paid = -paid;
  }
  if (total > 0 && paid >= total) return "paid";
  if (paid > 0) return "partial";
  const std::string day =
      utils::format_iso_date(today.value_or(utils::date_of(utils::now_local())));
  // ISO dates compare as text; anything shorter or unreadable compares as it stands.
  if (!due_date.empty() && due_date.substr(0, 10) < day) return "overdue";
  return "pending";
}

}  // namespace qv::services
