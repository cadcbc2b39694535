// The payment ledger: one row per cash event against an invoice (money in) or a spending (money
// out). The settlement state of a document is derived on every read from its total, its rows
// and its due date; the one stored copy is a spending's status, rewritten with each payment.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/store/storage_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

// The only methods a negative row may carry, besides a refund of a credit-note spending.
inline constexpr std::array<std::string_view, 4> REVERSAL_METHODS = {"sepa_return", "stripe_refund",
                                                                     "stripe_dispute", "reversal"};

bool is_reversal_method(std::string_view method);

// Today's local date as YYYY-MM-DD, or `today` itself when it is not empty.
std::string today_text(std::string_view today = "");

// The text form of a map's value (utils::to_str of a non-text); "" when the key is missing, the
// value null, or `map` no map.
std::string field_text(const json& map, const char* key);

// A stored amount as a number: null and the empty text are 0, a text is read as a decimal
// number; anything else throws std::invalid_argument.
double amount_or_zero(const json& value);

// An amount given from outside, a number or text with a decimal point (a comma is no number
// here), to the cent; none when it is unreadable or beyond the amount bounds.
std::optional<double> given_amount(const json& value);

// One cash event as it is recorded; the amount is a number or a text with a decimal comma or
// point, and an empty date is today's.
struct PaymentEntry {
  std::string source_type;
  int64_t source_id = 0;
  json amount;
  std::string payment_date;
  std::string method;
  std::string reference;
  std::string notes;
  // The way the money went as the caller asked it: "" for the document's own ("in" for an
  // invoice, "out" for a spending); any other is refused, never booked the other way.
  std::string direction;
  // Money already recorded moving from one document to another (a quote's card payment): it
  // may take a document's share back with a negative amount.
  bool moved = false;
};

class PaymentService {
 public:
  // A service without a store opens the default one on first use.
  explicit PaymentService(std::shared_ptr<StorageService> storage = nullptr);

  StorageService& storage() const;

  // "paid" when the total is above zero and the paid amount reaches it, else "partial" when
  // something is paid, else "pending". Both sides turn sign for a negative total.
  static std::string_view settlement(double total, double paid);
  // The settlement word, or "overdue" for a pending document whose due date's first ten
  // characters sort before `today` (text; the local date when empty). Amounts in cents.
  static std::string_view derive_status_on(double total, double paid, std::string_view due_date,
                                           std::string_view today);
  static std::string_view derive_status(double total, double paid, std::string_view due_date,
                                        std::optional<std::chrono::year_month_day> today = {});
  // derive_status_on() of what an invoice owes; "paid" when rectificatives of its chain leave
  // nothing owed.
  static std::string_view owed_status(const amounts_owed::Owed& owed, std::string_view due_date,
                                      std::string_view today);
  // What an invoice owes as its detail and the ledger show it: a rectificative owed by another
  // invoice shows none of the figures, and that invoice's state.
  struct Shown {
    double total = 0.0;
    double paid = 0.0;
    double outstanding = 0.0;
    std::string_view status;
  };
  static Shown shown(const amounts_owed::Owed& owed, std::string_view due_date,
                     std::string_view today);

  // {ok: true, id} or {ok: false, reason: "invalid_amount"} for an amount of 0 after rounding
  // (unreadable, "nan" and "inf" included), and for a negative one that is neither a reversal
  // nor against a credit-note spending. A spending's stored status is rewritten in the same
  // transaction. `check` (see StorageService::write_payment) may refuse on that transaction:
  // its answer comes back unchanged.
  json record_payment(const PaymentEntry& entry,
                      const StorageService::PaymentCheck& check = {}) const;
  json get_payments_for(const std::string& source_type, int64_t source_id) const;
  // {ok}: whether a local row was deleted; a spending's stored status stays.
  json delete_payment(int64_t payment_id) const;

  // One entry per invoice (not annulled, no annulment record) and spending, newest issue date
  // first, a spending before an invoice of the same date, each side by issue date and id
  // descending. Filters (each empty text: none): today, status ("all": none), direction ("in",
  // "out"; any other word keeps nothing), date_from, date_to, nif (a substring of the
  // counterparty's tax ID), store_id; offset and limit (0: all) page the filtered entries, and
  // std::invalid_argument is thrown for one that is not a whole number of zero or more. A page
  // reads only the rows up to one entry beyond its last, and `more` tells whether one follows.
  struct LedgerPage {
    json entries = json::array();
    bool more = false;
  };
  LedgerPage get_ledger(const json& filters = nullptr) const;
  // One row per active recurring invoice and spending template, by next date (undated last).
  json get_recurring_forecast() const;

 private:
  mutable std::shared_ptr<StorageService> storage_;
  mutable std::once_flag storage_once_;
};

}  // namespace qv::services
