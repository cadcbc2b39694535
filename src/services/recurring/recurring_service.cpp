/*
 * Keeps recurring invoice templates in the store and issues invoices from them. Templates pass to
 * and from the store as JSON maps through RecurringInvoice. Both ways of issuing, a single
 * template or all that are due, take the same mutex and meet in generate_locked, which builds the
 * invoice from the template's content and the customer's stored record, then hands it to the
 * invoice service together with the template's date change. Failures while building or issuing
 * come back as a GenerationResult with a message instead of an exception.
 */
#include "services/recurring/recurring_service.h"

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/store/recurring_generations.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"

namespace qv::services {

using std::chrono::year_month_day;

namespace {

// Days from issue to due date, counted as calendar days: 31 January gives 2 March in a common
// year.
constexpr int DUE_DAYS = 30;

// A text of the content: the empty text when the key is absent.
std::string text_at(const json& map, const char* key) {
  return map.is_object() && map.contains(key) ? utils::to_str(map[key]) : "";
}

// Always holds a value: an absent key gives the empty text, not nullopt.
std::optional<std::string> optional_text_at(const json& map, const char* key) {
  return text_at(map, key);
}

// A number of a line: `fallback` when absent; null or anything unreadable refused.
double number_at(const json& line, const char* key, double fallback) {
  if (!line.contains(key)) return fallback;
  const std::optional<double> number = utils::to_float(line[key]);
  if (!number) {
    // The throw is caught in generate_locked and becomes the message of a failed result, so no
    // invoice is issued with a guessed number.
    throw std::invalid_argument("could not convert " + line[key].dump() + " to a number for " +
                                key);
  }
  return *number;
}

// A line that gives only a unit_price of 50 becomes one unit at 50 with 21 % VAT, regime "01" and
// operation "S1". An entry that is not a map throws, which fails the whole invoice instead of
// dropping the line.
models::InvoiceItem item_of(const json& line) {
  if (!line.is_object()) throw std::invalid_argument("an invoice line is not a map");
  models::InvoiceItemFields fields;
  fields.description = text_at(line, "description");
  fields.quantity = number_at(line, "quantity", 1);
  fields.unit_price = number_at(line, "unit_price", 0);
  fields.vat_rate = number_at(line, "vat_rate", 21);
  fields.regime_code = line.contains("regime_code") ? utils::to_str(line["regime_code"]) : "01";
  fields.operation_type =
      line.contains("operation_type") ? utils::to_str(line["operation_type"]) : "S1";
  fields.discount = models::parse_discount(line.value("discount", json()));
  // An absent key reads as null, so the value is tested before to_str; otherwise the text of a
  // null could end up on the invoice as a code.
  const json code = line.value("product_code", json());
  fields.product_code = utils::truthy(code) ? utils::to_str(code) : "";
  return models::InvoiceItem(fields);
}

utils::DateTime midnight_of(year_month_day day) {
  // The chrono month and day convert only to unsigned, hence the double casts.
  return utils::DateTime{static_cast<int>(day.year()),
                         static_cast<int>(static_cast<unsigned>(day.month())),
                         static_cast<int>(static_cast<unsigned>(day.day()))};
}

}  // namespace

RecurringInvoice RecurringInvoice::from_dict(const json& map) {
  RecurringInvoice r;
  read_template_fields(map, r, false);
  // A missing or null customer_nif leaves the field at its default instead of storing the text of
  // a null.
  if (map.is_object() && map.contains("customer_nif") && !map["customer_nif"].is_null()) {
    r.customer_nif = utils::to_str(map["customer_nif"]);
  }
  return r;
}

json RecurringInvoice::to_dict() const { return template_map(*this, "customer_nif", customer_nif); }

RecurringService::RecurringService(std::shared_ptr<StorageService> storage_service)
    : storage_(std::move(storage_service)) {}

StorageService& RecurringService::storage() { return storage_.get(); }

int64_t RecurringService::create_recurring(const RecurringInvoice& recurring) {
  // The check comes before the store is touched, so a template it throws on is not saved.
  check_before_save(recurring);
  return storage().save_recurring_invoice(recurring.to_dict());
}

bool RecurringService::update_recurring(const RecurringInvoice& recurring) {
  // A template without an id, or with id 0, has no stored row to change; it is turned down before
  // the check runs.
  if (recurring.id.value_or(0) == 0) return false;
  check_before_save(recurring);
  json changes = recurring.to_dict();
  // The id selects the row as an argument of its own and must not be among the columns to change.
  changes.erase("id");
  return storage().update_recurring_invoice(*recurring.id, changes);
}

bool RecurringService::cancel_recurring(int64_t recurring_id) {
  return storage().deactivate_recurring_invoice(recurring_id);
}

std::vector<RecurringInvoice> RecurringService::get_all_recurring() {
  return records_of<RecurringInvoice>(storage().get_all_recurring_invoices());
}

std::optional<RecurringInvoice> RecurringService::get_recurring(int64_t recurring_id) {
  return record_of<RecurringInvoice>(storage().get_recurring_invoice(recurring_id));
}

// Without a date, today's local day is used. The store is asked with the day as ISO text.
std::vector<RecurringInvoice> RecurringService::get_due_for_generation(
    std::optional<year_month_day> check_date) {
  const std::string day = utils::format_iso_date(check_date.value_or(local_today()));
  return records_of<RecurringInvoice>(storage().get_due_recurring_invoices(day));
}

json RecurringService::get_history(int64_t recurring_id) {
  return storage().get_recurring_history(recurring_id);
}

year_month_day RecurringService::calculate_next_date(const RecurringInvoice& recurring,
                                                     year_month_day from) {
  return next_template_date(recurring, from);
}

// Takes the lock for one template. It must not be called by a thread already holding run_mutex_,
// as a std::mutex cannot be locked twice by its owner.
GenerationResult RecurringService::generate_invoice(const RecurringInvoice& recurring,
                                                    InvoiceService& invoice_service,
                                                    const models::SystemInfo& system_info,
                                                    const std::string& language) {
  const std::lock_guard<std::mutex> lock(run_mutex_);
  return generate_locked(recurring, invoice_service, system_info, language);
}

GenerationRun RecurringService::generate_all_due(InvoiceService& invoice_service,
                                                 const models::SystemInfo& system_info,
                                                 const std::string& language) {
  // Held for the whole run, including the reading of the due list, so that no other run on this
  // service can issue one of the listed templates in between. The callback therefore uses
  // generate_locked; generate_invoice would try to lock again.
  const std::lock_guard<std::mutex> lock(run_mutex_);
  return generate_each(get_due_for_generation(), [&](const RecurringInvoice& recurring) {
    return generate_locked(recurring, invoice_service, system_info, language);
  });
}

// The caller must hold run_mutex_. The whole body stands inside the try, so a bad template or a
// failing store yields a failed result.
GenerationResult RecurringService::generate_locked(const RecurringInvoice& recurring,
                                                   InvoiceService& invoice_service,
                                                   const models::SystemInfo& system_info,
                                                   const std::string& language) {
  try {
    const json& data = recurring.template_data;
    if (!data.is_object()) throw std::invalid_argument("the template content is not a map");
    // The customer is read at the time of issue, so the invoice carries the current name and
    // address, while the issuer comes from the template as it was saved.
    const json customer = storage().get_customer(recurring.customer_nif);
    if (customer.is_null()) {
      return {false, "Customer not found: " + recurring.customer_nif, std::nullopt};
    }
    const json issuer_map = data.value("issuer", json::object());
    models::Issuer issuer;
    issuer.name = text_at(issuer_map, "name");
    issuer.address = text_at(issuer_map, "address");
    issuer.nif = text_at(issuer_map, "nif");
    issuer.email = optional_text_at(issuer_map, "email");
    issuer.phone = optional_text_at(issuer_map, "phone");
    // Name and nif are read with at(), which throws when the key is missing and so fails the
    // issue; the other fields may be absent.
    const models::Recipient recipient(models::RecipientFields{
        .name = utils::to_str(customer.at("name")),
        .address = text_at(customer, "address"),
        .nif = utils::to_str(customer.at("nif")),
        .email = optional_text_at(customer, "email"),
        .phone = optional_text_at(customer, "phone"),
    });
    std::vector<models::InvoiceItem> items;
    for (const json& line : data.value("items", json::array())) items.push_back(item_of(line));
    if (items.empty()) return {false, "No items in recurring template", std::nullopt};
    const json banking_map = data.value("banking", json::object());
    models::BankingInfo bank{.bank_name = text_at(banking_map, "bank_name"),
                             .iban = text_at(banking_map, "iban"),
                             .swift = text_at(banking_map, "swift")};
    // The template keeps its account as saved; each invoice made from it carries only an IBAN
    // that passes the rule, in its canonical form.
    if (const std::string error = models::prepare_new_document_iban(bank); !error.empty()) {
      return {false, "Invalid IBAN: " + error, std::nullopt};
    }
    // Read once, so that issue date, due date and the template's next date agree even when the run
    // crosses midnight.
    const year_month_day today = local_today();
    models::Invoice invoice(models::InvoiceFields{
        .invoice_number = "",
        .invoice_series = text_at(data, "invoice_series"),
        .issue_date = midnight_of(today),
        .due_date =
            midnight_of(year_month_day{std::chrono::sys_days{today} + std::chrono::days{DUE_DAYS}}),
        .issuer = issuer,
        .recipient = recipient,
        .items = std::move(items),
        .banking = std::move(bank),
        .invoice_type = data.contains("invoice_type") ? text_at(data, "invoice_type") : "F1",
        .description = data.contains("description") ? text_at(data, "description")
                                                    : "Generated from: " + recurring.name,
        .payment_type = data.contains("payment_type") ? text_at(data, "payment_type") : "01",
    });

    // The dates move from the ones read, the history row and the invoice in one transaction:
    // a kill leaves all three or none, and a run that moved the dates first fails this issue.
    const int64_t id = recurring.id.value_or(0);
    // The invoice is passed as a variable because its db_id is read after the call. The last
    // argument carries the dates as read and the dates to follow, for the store to compare and
    // move.
    const CreateInvoiceResult issued = invoice_service.create_invoice(
        invoice, system_info, language, true, true, true,
        recurring_generations::issued_from(id, template_dates(recurring),
                                           dates_generated_on(recurring, today)));
    // A reported success without a stored id counts as a failure too.
    if (!issued.success || invoice.db_id.value_or(0) == 0) {
      const std::optional<RecurringInvoice> now = get_recurring(id);
      // Reading the template again tells a lost race from other failures. If it was read with a
      // next date of 1 May and the store now says 1 June, another run has already issued this one,
      // and the fourth field of the result marks that. If the template is gone or its date
      // unchanged, the issuing service's own message is returned.
      if (now && now->next_generation_date != recurring.next_generation_date) {
        return {false, "already_generated", std::nullopt, true};
      }
      return {false, issued.message, std::nullopt};
    }
    return {true, issued.message, invoice.db_id};
  } catch (const std::exception& e) {
    return {false, std::string("Error generating invoice: ") + e.what(), std::nullopt};
  }
}

}  // namespace qv::services
