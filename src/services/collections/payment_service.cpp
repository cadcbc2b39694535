/*
 * Records payments against invoices and spendings, and derives from the stored rows what each
 * document still owes and in what state it is. Writing goes through record_payment, which refuses
 * bad input first and leaves the checks that depend on stored figures to callbacks on the store's
 * open write. Reading goes through get_ledger, which turns each document into an entry, filters it
 * on derived values and cuts the page. Both sides share settlement, so a spending's stored status
 * and the ledger's words follow the same rule. The store is opened on first use and shared by the
 * methods after that.
 */
#include "services/collections/payment_service.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/payment.h"
#include "services/store/amounts_owed.h"
#include "services/store/customer_corrections.h"
#include "services/store/payment_ledger_rows.h"
#include "utils/amount_input.h"
#include "utils/amount_limits.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

// Bounds each side of the ledger read; the page limit from the filters is separate and counts only
// entries that passed them.
constexpr int64_t LEDGER_READ_LIMIT = 100000;

// A row's value for an entry: absent gives "", a present null passes on.
json passed_on(const json& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? json("") : *it;
}

json entry(const LedgerDocument& document, const std::string& today) {
  // A due date that is not text counts as none here, so it can never make the entry overdue; the
  // row still carries the stored value.
  const std::string due =
      document.due_date.is_string() ? document.due_date.get<std::string>() : std::string();
  const double total = amount_or_zero(document.total);
  PaymentService::Shown owed;
  if (document.chains) {
    owed = PaymentService::shown(
        document.chains->owed(
            {.id = document.id.get<int64_t>(), .total = total, .paid = document.paid}),
        due, today);
  } else {
    // The difference is rounded again because subtracting doubles can leave a tail: 0.3 - 0.1
    // gives 0.19999999999999998.
    owed = {utils::round2(total), utils::round2(document.paid),
            utils::round2(total - document.paid),
            PaymentService::derive_status_on(total, document.paid, due, today)};
  }
  json row = json::object();
  row["source_type"] = document.source_type;
  row["source_id"] = document.id;
  row["direction"] = document.source_type == "spending" ? "out" : "in";
  row["number"] = document.number;
  row["counterparty_name"] = document.name;
  row["counterparty_nif"] = document.nif;
  row["issue_date"] = document.issue_date;
  row["due_date"] = document.due_date;
  row["total"] = owed.total;
  row["paid"] = owed.paid;
  row["outstanding"] = owed.outstanding;
  row["status"] = owed.status;
  row["store_id"] = document.store_id;
  row["mirrored"] = document.mirrored;
  return row;
}

// A page bound of the filters: 0 when absent or empty, else a whole number of zero or more.
int64_t page_bound(const json& filters, const char* key) {
  // json::value throws on anything but an object, so filters that are null or of another type are
  // read as having no bound.
  const json value = filters.is_object() ? filters.value(key, json()) : json();
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return 0;
  // 2.0 passes as a whole number and 2.5 does not. Infinity equals its own trunc, so it needs the
  // isfinite test to be refused.
  const bool fraction =
      value.is_number_float() && !(std::isfinite(value.get<double>()) &&
                                   value.get<double>() == std::trunc(value.get<double>()));
  const std::optional<int64_t> whole =
      value.is_boolean() || fraction ? std::nullopt : utils::to_int(value);
  if (!whole || *whole < 0) {
    throw std::invalid_argument(std::string(key) + " must be a whole number of zero or more, not " +
                                utils::to_str(value));
  }
  return *whole;
}

}  // namespace

bool is_reversal_method(std::string_view method) {
  return std::find(REVERSAL_METHODS.begin(), REVERSAL_METHODS.end(), method) !=
         REVERSAL_METHODS.end();
}

std::string today_text(std::string_view today) {
  if (!today.empty()) return std::string(today);
  return utils::format_iso_date(utils::date_of(utils::now_local()));
}

std::string field_text(const json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

double amount_or_zero(const json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return 0.0;
  // A boolean is refused rather than read as 0 or 1.
  const std::optional<double> number = value.is_boolean() ? std::nullopt : utils::to_float(value);
  if (!number) throw std::invalid_argument("amount is not a number: " + utils::to_str(value));
  return *number;
}

std::optional<double> given_amount(const json& value) {
  // Only these two faults give no amount; a value read with another fault is still used, rounded
  // to the cent. record_payment is stricter and refuses on every fault.
  const utils::GivenNumber read =
      utils::read_given_number(value, utils::MONEY_DECIMALS, utils::DecimalMark::point);
  if (read.fault == utils::NumberFault::unreadable ||
      read.fault == utils::NumberFault::out_of_range) {
    return std::nullopt;
  }
  return utils::round2(read.value);
}

PaymentService::PaymentService(std::shared_ptr<StorageService> storage)
    : storage_(std::move(storage)) {}

// call_once makes concurrent first callers wait for one store. If opening it throws, the flag
// stays unset and the next call tries again.
StorageService& PaymentService::storage() const {
  std::call_once(storage_once_, [this] {
    if (!storage_) storage_ = std::make_shared<StorageService>();
  });
  return *storage_;
}

// Flipping both signs lets one set of comparisons serve credit notes: total -50 with paid -50
// becomes 50 and 50, "paid", while total -50 with paid 20 becomes 50 and -20, "pending". A total
// of 0 is never "paid" here. The returned views point at literals, so callers may keep them.
std::string_view PaymentService::settlement(double total, double paid) {
  if (total < 0) {
    total = -total;
    paid = -paid;
  }
  if (total > 0 && paid >= total) return "paid";
  if (paid > 0) return "partial";
  return "pending";
}

// Only "pending" can turn into "overdue"; a partly paid document stays "partial" however late it
// is. The comparison is strict: due 2024-05-10 is still pending on 2024-05-10 and overdue on
// 2024-05-11.
std::string_view PaymentService::derive_status_on(double total, double paid,
                                                  std::string_view due_date,
                                                  std::string_view today) {
  // Both sides are rounded first, since a sum such as 0.1 + 0.7 gives 0.7999999999999999 and would
  // otherwise fall short of a total of 0.80.
  const std::string_view word = settlement(utils::round2(total), utils::round2(paid));
  if (word != "pending") return word;
  // ISO dates compare as text; anything shorter or unreadable compares as it stands.
  if (!due_date.empty() && due_date.substr(0, 10) < today_text(today)) return "overdue";
  return "pending";
}

std::string_view PaymentService::derive_status(double total, double paid, std::string_view due_date,
                                               std::optional<std::chrono::year_month_day> today) {
  // The formatted date is a temporary that lives until the call returns; the result does not refer
  // to it.
  return derive_status_on(total, paid, due_date, today ? utils::format_iso_date(*today) : "");
}

// The chain test must come first: with total 0 and paid 0 the balance is settled, yet
// derive_status_on would answer "pending" or "overdue" because settlement never calls a zero total
// paid.
std::string_view PaymentService::owed_status(const amounts_owed::Owed& owed,
                                             std::string_view due_date, std::string_view today) {
  // On the chain's balance: a rectificative owed by another shows that invoice's state.
  if (owed.chained && utils::round2(owed.total - owed.paid) == 0 && owed.paid >= owed.total) {
    return "paid";
  }
  return derive_status_on(owed.total, owed.paid, due_date, today);
}

// When another invoice owes the amount, the due date carried in `owed` replaces the document's
// own, and only the status is filled, leaving the figures at 0.
PaymentService::Shown PaymentService::shown(const amounts_owed::Owed& owed,
                                            std::string_view due_date, std::string_view today) {
  const std::string_view status =
      owed_status(owed, owed.owed_by ? std::string_view(owed.due_date) : due_date, today);
  if (owed.owed_by) return {.status = status};
  return {owed.total, owed.paid, owed.outstanding(), status};
}

json PaymentService::record_payment(const PaymentEntry& entry,
                                    const StorageService::PaymentCheck& check) const {
  models::PaymentFields fields;
  fields.source_type = entry.source_type;
  fields.source_id = entry.source_id;
  fields.payment_date = entry.payment_date.empty() ? today_text() : entry.payment_date;
  fields.method = entry.method;
  fields.reference = entry.reference;
  fields.notes = entry.notes;
  const json invalid = {{"ok", false}, {"reason", "invalid_amount"}};
  // An amount that is no number or beyond the bounds (1e308, 1e309, 20 digits) is refused,
  // never booked: an allowed overpayment is more than is owed, not more than any field holds.
  const utils::GivenNumber amount = utils::read_given_number(entry.amount, utils::MONEY_DECIMALS);
  if (amount.fault != utils::NumberFault::none) return invalid;
  fields.amount = amount.value;
  const models::Payment payment(fields);
  // Zero is tested on the built payment because that is what gets written, not the entry.
  if (payment.amount == 0) return invalid;
  const bool spending = entry.source_type == "spending";
  // Money going back (a refund of an overpayment, a supplier's refund) is the document's own
  // row with a negative amount and a reversal method; the refusal names that row.
  const json refund = {{"amount", -std::abs(payment.amount)}, {"method", REVERSAL_METHODS.back()}};
  // The direction comes from the built payment, so asking for "in" on a spending is refused, and
  // the answer carries the negative amount and method that would book it as a refund.
  if (!entry.direction.empty() && entry.direction != payment.direction) {
    return {{"ok", false}, {"reason", "invalid_direction"}, {"refund", refund}};
  }
  // These cases need no stored data. The remaining one, a spending with a negative total, has to
  // wait for the ledger inside the write.
  const bool negative_allowed = payment.amount > 0 || entry.moved || is_reversal_method(entry.method);
  json refused_negative = invalid;
  refused_negative["refund"] = refund;

  // The first callback decides: null lets the payment through, anything else is the refusal. The
  // second runs with the new row in place and brings the spending's status up to date.
  const StorageService::PaymentWritten written = storage().write_payment(
      payment.to_dict(),
      [&](const StorageService::PaymentWrite& ledger) -> json {
        // The amount alone is already within bounds; this keeps the document's running total
        // within them too.
        if (!utils::amount_in_range(ledger.paid_total(entry.source_type, entry.source_id) +
                                    payment.amount)) {
          return invalid;
        }
        // A negative amount outside the reversal methods: only a credit-note spending's refund.
        if (!negative_allowed) {
          // An invoice gets no total here, so its negative amount is refused. A payment of -30 is
          // accepted for a spending of -80 and refused for one of 80.
          const std::optional<double> total =
              spending ? ledger.spending_total(entry.source_id) : std::nullopt;
          if (!total || *total >= 0) return refused_negative;
        }
        return check ? check(ledger) : json(nullptr);
      },
      [&](const StorageService::PaymentWrite& ledger, int64_t) {
        if (!spending) return;
        const std::optional<double> total = ledger.spending_total(entry.source_id);
        if (!total) return;
        // Uses settlement rather than derive_status_on, so "overdue", which depends on the day of
        // reading, is never stored.
        ledger.update_spending_status(
            entry.source_id,
            std::string(settlement(utils::round2(*total),
                                   utils::round2(ledger.paid_total("spending", entry.source_id)))));
      });
  if (!written.id) return written.refusal;
  return {{"ok", true}, {"id", *written.id}};
}

json PaymentService::get_payments_for(const std::string& source_type, int64_t source_id) const {
  return storage().get_payments_for(source_type, source_id);
}

json PaymentService::delete_payment(int64_t payment_id) const {
  return {{"ok", storage().delete_payment(payment_id)}};
}

PaymentService::LedgerPage PaymentService::get_ledger(const json& filters) const {
  // Fixed once, so every entry is judged against the same day even if midnight passes during the
  // read.
  const std::string today = today_text(field_text(filters, "today"));
  const std::string status = field_text(filters, "status");
  const std::string direction = field_text(filters, "direction");
  const std::string nif = field_text(filters, "nif");
  // Both bounds are read before the store is touched, so a bad one throws without any query.
  const int64_t offset = page_bound(filters, "offset");
  const auto limit = static_cast<std::size_t>(page_bound(filters, "limit"));
  const LedgerDocuments which{.invoices = direction.empty() || direction == "in",
                              .spendings = direction.empty() || direction == "out",
                              .store_id = field_text(filters, "store_id"),
                              .date_from = field_text(filters, "date_from"),
                              .date_to = field_text(filters, "date_to"),
                              .limit_per_side = LEDGER_READ_LIMIT};
  LedgerPage page;
  if (!which.invoices && !which.spendings) return page;
  // A customer's documents under every tax ID a correction of their record links.
  const std::set<std::string> linked =
      nif.empty() ? std::set<std::string>{}
                  : storage().with_connection([&](utils::sqlite::Connection& conn) {
                      return customer_corrections::linked(conn, nif);
                    });
  int64_t passed = 0;
  // Read in the ledger's order until one entry beyond the page.
  for_each_ledger_document(storage(), which, [&](const LedgerDocument& document) {
    json row = entry(document, today);
    // The status exists only after derivation, so this filter has to run on the built row.
    if (!status.empty() && status != "all" && row["status"] != status) return true;
    const std::string counterparty = field_text(row, "counterparty_nif");
    if (!nif.empty() && counterparty.find(nif) == std::string::npos &&
        !linked.contains(counterparty)) {
      return true;
    }
    // Counts entries that passed the filters, not documents read, so pages line up with what the
    // caller sees.
    if (passed < offset) {
      ++passed;
      return true;
    }
    // Tested before adding, so the extra entry only sets `more`. With offset 1 and limit 2, the
    // first match is skipped, the second and third are kept, and the fourth stops the read.
    if (limit != 0 && page.entries.size() == limit) {
      page.more = true;
      return false;
    }
    page.entries.push_back(std::move(row));
    return true;
  });
  return page;
}

json PaymentService::get_recurring_forecast() const {
  std::vector<json> rows;
  auto add = [&](const json& templ, const char* direction, const json& amount, const char* source) {
    json row = json::object();
    row["direction"] = direction;
    row["name"] = passed_on(templ, "name");
    // Always text, unlike the fields passed on as stored, because the sort below reads it as a
    // string and would throw on null.
    row["next_date"] = field_text(templ, "next_generation_date");
    row["schedule_type"] = passed_on(templ, "schedule_type");
    row["amount"] = amount;
    row["source"] = source;
    rows.push_back(std::move(row));
  };
  auto active = [](const json& templ) {
    // A template without the flag counts as active. The contains test must come first: operator[]
    // on a const object requires the key to exist.
    return !templ.contains("is_active") || utils::truthy(templ["is_active"]);
  };
  for (const json& templ : storage().get_all_recurring_invoices()) {
    if (active(templ)) add(templ, "in", nullptr, "recurring_invoice");
  }
  for (const json& templ : storage().get_all_recurring_spendings()) {
    if (!active(templ)) continue;
    const json data = templ.value("template_data", json());
    // Stays null when the template data is no object or has neither key; "total" wins over "base"
    // whenever it is present.
    json amount = nullptr;
    if (data.is_object()) {
      if (data.contains("total")) {
        amount = data["total"];
      } else if (data.contains("base")) {
        amount = data["base"];
      }
    }
    add(templ, "out", amount, "recurring_spending");
  }
  // Being stable, the sort keeps invoices ahead of spendings on the same date. An empty date takes
  // a key above any real one, so undated rows end up last.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    auto key = [](const json& row) {
      const std::string next = row["next_date"].get<std::string>();
      return next.empty() ? std::string("9999-99-99") : next;
    };
    return key(a) < key(b);
  });
  return json(rows);
}

}  // namespace qv::services
