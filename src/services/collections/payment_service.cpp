#include "services/collections/payment_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/payment.h"
#include "services/store/invoice_record_pages.h"
#include "utils/amount_input.h"
#include "utils/amount_limits.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

constexpr int64_t LEDGER_READ_LIMIT = 100000;
// The keys of a stored invoice its ledger entry is made of.
const std::array<std::string, 6> LEDGER_INVOICE_KEYS = {
    "full_invoice_number", "recipient", "issue_date", "due_date", "total_amount", "invoice_type"};

// A row's value for an entry: absent gives "", a present null passes on.
json passed_on(const json& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? json("") : *it;
}

double paid_of(const std::map<int64_t, double>& paid, const json& id) {
  const std::optional<int64_t> key = id.is_number_integer() ? id.get<int64_t>() : utils::to_int(id);
  if (!key) return 0.0;
  const auto it = paid.find(*key);
  return it == paid.end() ? 0.0 : it->second;
}

json entry(const char* source_type, const json& source_id, const char* direction,
           const json& number, const json& name, const json& nif, const json& issue_date,
           const json& due_date, double total, double paid, const std::string& today,
           const json& source) {
  json row = json::object();
  row["source_type"] = source_type;
  row["source_id"] = source_id;
  row["direction"] = direction;
  row["number"] = number;
  row["counterparty_name"] = name;
  row["counterparty_nif"] = nif;
  row["issue_date"] = issue_date;
  row["due_date"] = due_date;
  row["total"] = utils::round2(total);
  row["paid"] = utils::round2(paid);
  row["outstanding"] = utils::round2(total - paid);
  row["status"] = PaymentService::derive_status_on(
      total, paid, due_date.is_string() ? due_date.get<std::string>() : "", today);
  row["store_id"] = field_text(source, "store_id");
  row["mirrored"] = utils::truthy(source.value("mirrored", json()));
  return row;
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
  const std::optional<double> number = value.is_boolean() ? std::nullopt : utils::to_float(value);
  if (!number) throw std::invalid_argument("amount is not a number: " + utils::to_str(value));
  return *number;
}

PaymentService::PaymentService(std::shared_ptr<StorageService> storage)
    : storage_(std::move(storage)) {}

StorageService& PaymentService::storage() const {
  std::call_once(storage_once_, [this] {
    if (!storage_) storage_ = std::make_shared<StorageService>();
  });
  return *storage_;
}

std::string_view PaymentService::settlement(double total, double paid) {
  if (total < 0) {
    total = -total;
    paid = -paid;
  }
  if (total > 0 && paid >= total) return "paid";
  if (paid > 0) return "partial";
  return "pending";
}

std::string_view PaymentService::derive_status_on(double total, double paid,
                                                  std::string_view due_date,
                                                  std::string_view today) {
  const std::string_view word = settlement(utils::round2(total), utils::round2(paid));
  if (word != "pending") return word;
  // ISO dates compare as text; anything shorter or unreadable compares as it stands.
  if (!due_date.empty() && due_date.substr(0, 10) < today_text(today)) return "overdue";
  return "pending";
}

std::string_view PaymentService::derive_status(double total, double paid, std::string_view due_date,
                                               std::optional<std::chrono::year_month_day> today) {
  return derive_status_on(total, paid, due_date, today ? utils::format_iso_date(*today) : "");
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
  // An amount that is no number or beyond the bounds (1e308, 20 digits) is refused, never
  // booked: an allowed overpayment is more than is owed, not more than any field holds.
  if (utils::read_given_number(entry.amount, utils::MONEY_DECIMALS).fault !=
      utils::NumberFault::none) {
    return invalid;
  }
  const models::Payment parsed = models::Payment::from_dict({{"amount", entry.amount}});
  fields.amount = parsed.amount;
  const models::Payment payment(fields);
  if (payment.amount == 0) return invalid;
  const bool spending = entry.source_type == "spending";
  const bool negative_allowed = payment.amount > 0 || is_reversal_method(entry.method);

  const StorageService::PaymentWritten written = storage().write_payment(
      payment.to_dict(),
      [&](const StorageService::PaymentWrite& ledger) -> json {
        if (!utils::amount_in_range(ledger.paid_total(entry.source_type, entry.source_id) +
                                    payment.amount)) {
          return invalid;
        }
        // A negative amount outside the reversal methods: only a credit-note spending's refund.
        if (!negative_allowed) {
          const std::optional<double> total =
              spending ? ledger.spending_total(entry.source_id) : std::nullopt;
          if (!total || *total >= 0) return invalid;
        }
        return check ? check(ledger) : json(nullptr);
      },
      [&](const StorageService::PaymentWrite& ledger, int64_t) {
        if (!spending) return;
        const std::optional<double> total = ledger.spending_total(entry.source_id);
        if (!total) return;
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

json PaymentService::invoice_entry(const json& invoice, const std::map<int64_t, double>& paid,
                                   const std::string& today) const {
  const json db_id = invoice.value("db_id", json());
  const json recipient = invoice.contains("recipient") && invoice["recipient"].is_object()
                             ? invoice["recipient"]
                             : json::object();
  return entry("invoice", db_id, "in", passed_on(invoice, "full_invoice_number"),
               passed_on(recipient, "name"), passed_on(recipient, "nif"),
               passed_on(invoice, "issue_date"), passed_on(invoice, "due_date"),
               amount_or_zero(invoice.value("total_amount", json())),
               utils::truthy(db_id) ? paid_of(paid, db_id) : 0.0, today, invoice);
}

json PaymentService::spending_entry(const json& spending, const std::map<int64_t, double>& paid,
                                    const std::string& today) const {
  const json id = spending.value("id", json());
  return entry("spending", id, "out", passed_on(spending, "invoice_number"),
               passed_on(spending, "supplier_name"), passed_on(spending, "supplier_nif"),
               passed_on(spending, "issue_date"), passed_on(spending, "due_date"),
               amount_or_zero(spending.value("total", json())), paid_of(paid, id), today, spending);
}

json PaymentService::get_ledger(const json& filters) const {
  const std::string today = today_text(field_text(filters, "today"));
  const std::string status = field_text(filters, "status");
  const std::string direction = field_text(filters, "direction");
  const std::string date_from = field_text(filters, "date_from");
  const std::string date_to = field_text(filters, "date_to");
  const std::string nif = field_text(filters, "nif");
  const std::string store_id = field_text(filters, "store_id");

  std::vector<json> entries;
  if (direction.empty() || direction == "in") {
    const std::map<int64_t, double> paid = storage().get_paid_totals("invoice");
    // Each invoice cut to what its entry shows, read as the rows come.
    for_each_invoice_excerpt(storage(), LEDGER_INVOICE_KEYS,
                             [&](json& invoice) {
                               if (utils::truthy(invoice.value("annulled", json())) ||
                                   field_text(invoice, "invoice_type") == "ANUL") {
                                 return;
                               }
                               entries.push_back(invoice_entry(invoice, paid, today));
                             },
                             {.store_id = store_id, .limit = LEDGER_READ_LIMIT});
  }
  if (direction.empty() || direction == "out") {
    const std::map<int64_t, double> paid = storage().get_paid_totals("spending");
    StorageService::SpendingFilter filter;
    filter.limit = LEDGER_READ_LIMIT;
    filter.store_id = store_id;
    for (const json& spending : storage().get_spendings(filter)) {
      entries.push_back(spending_entry(spending, paid, today));
    }
  }

  // Each kept entry with its sort key, read once: the issue date's date part and the source type.
  struct Kept {
    std::string issued;
    std::string source_type;
    json* row;
  };
  std::vector<Kept> selected;
  for (json& row : entries) {
    if (!status.empty() && status != "all" && row["status"] != status) continue;
    if (!nif.empty() && field_text(row, "counterparty_nif").find(nif) == std::string::npos)
      continue;
    // Dates compare by their date part: an invoice's issue date is stored with its time.
    std::string issued = field_text(row, "issue_date").substr(0, 10);
    if (!date_from.empty() && issued < date_from) continue;
    if (!date_to.empty() && issued > date_to) continue;
    selected.push_back({std::move(issued), field_text(row, "source_type"), &row});
  }
  std::stable_sort(selected.begin(), selected.end(), [](const Kept& a, const Kept& b) {
    if (a.issued != b.issued) return a.issued > b.issued;
    return a.source_type > b.source_type;
  });
  json kept = json::array();
  for (const Kept& entry : selected) kept.push_back(std::move(*entry.row));
  return kept;
}

json PaymentService::get_recurring_forecast() const {
  std::vector<json> rows;
  auto add = [&](const json& templ, const char* direction, const json& amount, const char* source) {
    json row = json::object();
    row["direction"] = direction;
    row["name"] = passed_on(templ, "name");
    row["next_date"] = field_text(templ, "next_generation_date");
    row["schedule_type"] = passed_on(templ, "schedule_type");
    row["amount"] = amount;
    row["source"] = source;
    rows.push_back(std::move(row));
  };
  auto active = [](const json& templ) {
    return !templ.contains("is_active") || utils::truthy(templ["is_active"]);
  };
  for (const json& templ : storage().get_all_recurring_invoices()) {
    if (active(templ)) add(templ, "in", nullptr, "recurring_invoice");
  }
  for (const json& templ : storage().get_all_recurring_spendings()) {
    if (!active(templ)) continue;
    const json data = templ.value("template_data", json());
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
