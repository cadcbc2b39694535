// The payment ledger's side that other services read: the settlement state of a document from
// its total, what the ledger holds against it and its due date.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qv::services {

class PaymentService {
 public:
  // "paid" when the total is above zero and the paid amount reaches it, else "partial" when
  // something is paid, else "overdue" when the due date's first ten characters come before
  // today (YYYY-MM-DD; the local date when `today` is none), else "pending". Amounts are
  // rounded to cents; a negative total (a credit note) is compared with both signs turned.
  static std::string_view derive_status(double total, double paid, std::string_view due_date,
                                        std::optional<std::chrono::year_month_day> today = {});
};

}  // namespace qv::services
