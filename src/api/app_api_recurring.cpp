// The recurring invoices: templates for one customer or a group of customers, their preview, and
// the run that issues the due ones through the invoice form's own path.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/issuer_resolution.h"
#include "config/secure_config.h"
#include "config/settings.h"
#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "services/issuing/recurring_schedule.h"
#include "services/store/recurring_generations.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/uuid.h"

namespace qv::api {
namespace {

using std::chrono::year_month_day;

// Keeps templates that fall due on a schedule and turns the due ones into issued invoices. Each
// template row belongs to one customer; rows that share a group_id form a group, which
// save_recurring creates and save_recurring_group brings in line with an edited form.
// generate_due_recurring takes the rows due today, builds each invoice with
// recurring_invoice_payload and issues it through emit_invoice, passing the template's next date
// along. preview_recurring builds its invoice with the same function, so both show the same
// content, but it only computes the figures. Saving is strict about its input, while reading and
// issuing fall back to defaults for most fields.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

constexpr std::array<std::string_view, 3> SCHEDULES = {"monthly", "quarterly", "yearly"};
constexpr double IRPF_MAX = 47.0;
constexpr double DEFAULT_VAT_RATE = 21.0;
constexpr std::string_view DEFAULT_PAYMENT_TYPE = "01";

// A template whose amount does not read as a number above 0.
class AmountInvalid : public std::invalid_argument {
 public:
  // A type of its own lets the run and the preview catch exactly this case, while other
  // invalid_argument errors go on to their callers.
  AmountInvalid() : std::invalid_argument("amount_invalid") {}
};

json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

// The template form's template_data; an empty object when absent or empty.
json form_template_data(const json& data) {
  const json content = field(data, "template_data");
  if (!utils::truthy(content)) return json::object();
  if (!content.is_object()) throw std::invalid_argument("template_data must be an object");
  return content;
}

// A number or a text of a plain decimal number; none for anything else and for NaN or infinity.
std::optional<double> number_value(const json& value) {
  if (value.is_array() || value.is_object()) return std::nullopt;
  return utils::to_float(value);
}

// The ordered customer keys of a form: `customer_nifs` when it is a list, else `customer_nif`;
// trimmed, blank ones dropped, each key once regardless of case (the first spelling stays).
std::vector<std::string> recurring_customer_nifs(const json& data) {
  const json list = field(data, "customer_nifs");
  // A single key is wrapped in an array so that one loop serves both forms. An empty customer_nifs
  // is still a list, so customer_nif is then not looked at and the result is empty.
  const json candidates = list.is_array() ? list : json::array({field(data, "customer_nif")});
  std::vector<std::string> keys;
  std::vector<std::string> seen;
  for (const json& candidate : candidates) {
    std::string key = utils::strip(text_or_empty(candidate));
    if (key.empty()) continue;
    // Only the comparison uses upper case: "ab1" followed by "AB1" gives the one key "ab1". The
    // order matters to the callers, since the first key is the customer of a single template and
    // of the preview.
    std::string folded = utils::upper(key);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(std::move(folded));
    keys.push_back(std::move(key));
  }
  return keys;
}

// The payment code of a value: "01" for none; else its first two characters, trimmed, when
// they are a known code; "" otherwise.
std::string recurring_payment_type(const json& value) {
  // The callers treat an unknown code differently: save_recurring refuses the "" this returns, and
  // recurring_invoice_payload replaces it with "01". Only two characters count, so a text that
  // starts with a known code and goes on with a label is accepted.
  if (!utils::truthy(value)) return std::string(DEFAULT_PAYMENT_TYPE);
  const std::string code = utils::first_chars(utils::strip(text_or_empty(value)), 2);
  for (const auto& type : config::PAYMENT_TYPES) {
    if (type.code == code) return code;
  }
  return "";
}

std::string schedule_of(const json& value) {
  // Only a missing value becomes monthly. An unknown word is returned as it is, in lower case, and
  // save_recurring is the one that checks it against SCHEDULES.
  return utils::ascii_lower(utils::strip(utils::truthy(value) ? text_or_empty(value) : "monthly"));
}

std::string group_id_of(const json& row) { return text_or_empty(field(row, "group_id")); }

// None for a row without an integer id, so that act_on_recurring can skip it.
std::optional<int64_t> member_id(const json& row) {
  const json id = field(row, "id");
  return id.is_number_integer() ? std::optional(id.get<int64_t>()) : std::nullopt;
}

// The name of the customer of a key; "" for a missing or nameless customer.
std::string customer_name(const services::StorageService& store, const std::string& key) {
  if (key.empty()) return "";
  return text_or_empty(field(store.get_customer(key), "name"));
}

// The members of a row's group in id order; the row alone when it has none.
json recurring_group_rows(const services::StorageService& store, const json& row) {
  json members = json::array();
  // A group that cannot be read is logged and then treated like no group. The result therefore
  // holds at least the given row, and callers need no empty case.
  if (const std::string group = group_id_of(row); !group.empty()) {
    try {
      members = store.get_recurring_group(group);
    } catch (const std::exception& e) {
      logger()->error("get_recurring_group failed: {}", e.what());
    }
  }
  if (members.empty()) members.push_back(row);
  return members;
}

year_month_day local_today() { return utils::date_of(utils::now_local()); }

// The issuer or recipient fields of a payload; a field the record lacks gives `fallback`.
json party(const json& record, std::initializer_list<const char*> keys, const json& fallback) {
  json out = json::object();
  for (const char* key : keys) {
    // Only a missing key takes the fallback; a field that is present with null stays null. A
    // record that is no object gives the fallback for every key.
    out[key] = record.is_object() && record.contains(key) ? record[key] : fallback;
  }
  return out;
}

std::string dd_mm_yyyy(const year_month_day& date) {
  const std::string iso = utils::format_iso_date(date);
  // Picks the parts by position in the ISO text: the day starts at character 8, the month at 5 and
  // the year at 0.
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

}  // namespace

json AppApi::get_recurring(const json& recurring_id) const {
  const services::StorageService& store = *storage_service_;
  const int64_t id = to_id(recurring_id);
  const json row = store.get_recurring_invoice(id);
  if (!row.is_object()) return refusal("not_found");
  const std::string key = utils::strip(text_or_empty(field(row, "customer_nif")));

  json group_customers = json::array();
  // A template without a group gives one entry here, its own customer, so the page can always read
  // the customers from this list.
  for (const json& member : recurring_group_rows(store, row)) {
    const std::string member_key = utils::strip(text_or_empty(field(member, "customer_nif")));
    group_customers.push_back({{"id", field(member, "id")},
                               {"nif", member_key},
                               {"name", customer_name(store, member_key)}});
  }
  json history = json::array();
  // The history is an extra: when it cannot be read, the template is still returned, with an empty
  // history. A failure to read the template itself is not caught.
  try {
    history = store.get_recurring_history(id);
  } catch (const std::exception& e) {
    logger()->error("get_recurring_history failed: {}", e.what());
  }
  const json day = field(row, "day_of_month");
  const json active = field(row, "is_active");
  const json content = field(row, "template_data");
  const std::string group = group_id_of(row);
  // Gaps in an old or partial row are filled for the form: no schedule reads as monthly, no day or
  // day 0 as 1, a null active flag as active, and missing content as an empty object.
  return {{"ok", true},
          {"id", field(row, "id")},
          {"name", text_or_empty(field(row, "name"))},
          {"customer_name", customer_name(store, key)},
          {"customer_nif", key},
          {"group_id", group.empty() ? json() : json(group)},
          {"group_customers", group_customers},
          {"schedule_type", utils::truthy(field(row, "schedule_type"))
                                ? text_or_empty(field(row, "schedule_type"))
                                : "monthly"},
          {"day_of_month", utils::truthy(day) ? to_id(day) : 1},
          {"next_generation_date", text_or_empty(field(row, "next_generation_date"))},
          {"last_generated_date", text_or_empty(field(row, "last_generated_date"))},
          {"is_active", active.is_null() || utils::truthy(active)},
          {"template_data", utils::truthy(content) ? content : json::object()},
          {"history", history}};
}

// Checks run in a fixed order and the first failure returns its reason, so nothing is stored
// before the whole form is valid. After that there are three ways on: update one template in
// place, hand over to save_recurring_group, or insert new rows.
json AppApi::save_recurring(const json& data) const {
  const services::StorageService& store = *storage_service_;
  const std::string name = utils::strip(text_or_empty(field(data, "name")));
  if (name.empty()) return refusal("name_required");
  const std::vector<std::string> customer_nifs = recurring_customer_nifs(data);
  if (customer_nifs.empty()) return refusal("customer_required");
  const std::string schedule = schedule_of(field(data, "schedule_type"));
  if (std::find(SCHEDULES.begin(), SCHEDULES.end(), schedule) == SCHEDULES.end()) {
    return refusal("schedule_invalid");
  }

  const json day_value = field(data, "day_of_month");
  std::optional<int64_t> day = 1;
  if (!day_value.is_null() && day_value != "") {
    // A fraction is cut off before the range check, so 31.9 becomes 31 and passes, while 0.9
    // becomes 0 and is refused. NaN and infinity are taken out first because converting them to an
    // integer is undefined.
    if (day_value.is_number_float()) {
      const double number = day_value.get<double>();
      day = std::isfinite(number) ? std::optional(static_cast<int64_t>(std::trunc(number)))
                                  : std::nullopt;
    } else {
      day = day_value.is_array() || day_value.is_object() ? std::nullopt : utils::to_int(day_value);
    }
  }
  // An absent or empty day keeps the 1 set above; an unreadable one is none and is refused here
  // along with anything outside 1 to 31.
  if (!day || *day < 1 || *day > 31) return refusal("day_invalid");

  const json content = form_template_data(data);
  json amount_value = field(content, "amount");
  // Lets a text amount use a decimal comma: "12,5" is read as 12.5. Real numbers pass unchanged.
  if (amount_value.is_string()) {
    std::string text = amount_value.get<std::string>();
    std::replace(text.begin(), text.end(), ',', '.');
    amount_value = text;
  }
  const std::optional<double> amount = number_value(amount_value);
  if (!amount || *amount <= 0) return refusal("amount_invalid");

  // An unreadable or missing rate becomes 21, while a given 0 stays 0.
  double vat_rate = number_value(field(content, "vat_rate")).value_or(DEFAULT_VAT_RATE);
  const std::string operation = operation_type(content);
  // Every operation type other than S1 is stored with rate 0, whatever rate the form sent.
  if (operation != "S1") vat_rate = 0.0;

  // A missing rate means 0, but one that is present and unreadable is refused. Both limits are
  // included: 47 passes and 47.5 does not.
  const json irpf_value = field(content, "irpf_rate");
  const std::optional<double> irpf =
      utils::truthy(irpf_value) ? number_value(irpf_value) : std::optional(0.0);
  if (!irpf || *irpf < 0 || *irpf > IRPF_MAX) return refusal("irpf_invalid");

  const std::string payment_type = recurring_payment_type(field(content, "payment_type"));
  if (payment_type.empty()) return refusal("payment_type_invalid");

  // A date compared as text must be a real YYYY-MM-DD one: 2025-3-1 would fall due a year late.
  std::string next_date = utils::strip(text_or_empty(field(data, "next_generation_date")));
  // Without a date from the form the first due date is worked out from the schedule, the day and
  // today. This holds for an edit too, so an emptied date field sets a new due date.
  if (next_date.empty()) {
    next_date = services::first_recurring_date(schedule, *day, local_today());
  } else if (!utils::parse_iso_date(next_date)) {
    return refusal("date_invalid");
  }

  // Only a flag that is present and falsy, null included, switches the template off. A form
  // without the key saves an active template.
  const json active = field(data, "is_active");
  // These values are common to all rows of the form. The customer_nif in them is the first one,
  // and both group paths replace it row by row.
  const json values = {
      {"name", name},
      {"customer_nif", customer_nifs.front()},
      {"schedule_type", schedule},
      {"day_of_month", *day},
      {"is_active", data.contains("is_active") && !utils::truthy(active) ? 0 : 1},
      {"next_generation_date", next_date},
      {"template_data",
       {{"description", utils::strip(text_or_empty(field(content, "description")))},
        {"amount", *amount},
        {"vat_rate", vat_rate},
        {"operation_type", operation},
        {"irpf_rate", *irpf},
        {"payment_type", payment_type}}}};

  const json id_value = field(data, "id");
  if (utils::truthy(id_value)) {
    const int64_t existing_id = to_id(id_value);
    // If this read fails, current stays null. With one customer the update is still tried by id,
    // and with several the call ends as not_found, because a group cannot be compared with rows
    // that were not read.
    json current;
    try {
      current = store.get_recurring_invoice(existing_id);
    } catch (const std::exception& e) {
      logger()->error("get_recurring_invoice failed during save: {}", e.what());
    }
    const std::string group = group_id_of(current);
    // A template outside any group that keeps one customer is updated in place. A member of a
    // group goes the other way even when the form has one customer left, because the other members
    // then have to be removed.
    if (group.empty() && customer_nifs.size() == 1) {
      if (!store.update_recurring_invoice(existing_id, values)) {
        return {{"ok", false}, {"reason", "not_found"}, {"id", existing_id}};
      }
      return {{"ok", true}, {"id", existing_id}};
    }
    if (!current.is_object()) return {{"ok", false}, {"reason", "not_found"}, {"id", existing_id}};
    // A null group id tells the callee to make a new one, which is how a single template becomes a
    // group once a second customer is added.
    return save_recurring_group(existing_id, current, group.empty() ? json() : json(group),
                                customer_nifs, values);
  }

  // One customer gets a row without a group_id, which is what marks it as a single template
  // elsewhere.
  if (customer_nifs.size() == 1) {
    const int64_t id = store.save_recurring_invoice(values);
    if (id <= 0) return refusal("insert_failed");
    return {{"ok", true}, {"id", id}};
  }
  const std::string group = utils::uuid4_hex();
  json ids = json::array();
  // Each customer is inserted by a call of its own. When one fails, the answer carries the ids
  // stored up to then, so the caller knows which rows exist.
  for (const std::string& key : customer_nifs) {
    json row = values;
    row["customer_nif"] = key;
    row["group_id"] = group;
    const int64_t id = store.save_recurring_invoice(row);
    if (id <= 0) {
      return {{"ok", false}, {"reason", "insert_failed"}, {"ids", ids}, {"group_id", group}};
    }
    ids.push_back(id);
  }
  return {{"ok", true}, {"id", ids.front()}, {"ids", ids}, {"group_id", group}};
}

// Compares the group's rows with the customers of the form. With members A and B and a form naming
// B and C, B is updated, C is inserted and A is deleted. Every row that stays or is added receives
// the same values, next date included.
json AppApi::save_recurring_group(int64_t existing_id, const json& current, const json& group_id,
                                  const std::vector<std::string>& customer_nifs,
                                  const json& values) const {
  const services::StorageService& store = *storage_service_;
  // Without a group the edited row is the only member, so the code below treats both cases alike.
  const json members =
      group_id.is_null() ? json::array({current}) : recurring_group_rows(store, current);
  const std::string group = group_id.is_null() ? utils::uuid4_hex() : group_id.get<std::string>();
  json shared = values;
  shared["group_id"] = group;

  // One member per customer key; of two with the same key, the lower id is the one kept.
  std::map<std::string, json> by_key;
  for (const json& member : members) {
    by_key.try_emplace(utils::upper(utils::strip(text_or_empty(field(member, "customer_nif")))),
                       member);
  }
  json ids = json::array();
  for (const std::string& key : customer_nifs) {
    json row = shared;
    row["customer_nif"] = key;
    auto found = by_key.find(utils::upper(key));
    if (found != by_key.end()) {
      // Copied before the erase, which destroys the member that found points to.
      const json id = field(found->second, "id");
      // Matched members are taken out of the map, so what is left after the loop is exactly those
      // whose customer is no longer on the form.
      by_key.erase(found);
      if (!store.update_recurring_invoice(to_id(id), row)) {
        return {{"ok", false}, {"reason", "not_found"}, {"id", id}};
      }
      ids.push_back(id);
      continue;
    }
    const int64_t id = store.save_recurring_invoice(row);
    if (id <= 0) {
      return {{"ok", false}, {"reason", "insert_failed"}, {"ids", ids}, {"group_id", group}};
    }
    ids.push_back(id);
  }
  // Members whose customer left the form go, the edited template among them when it is one.
  for (const auto& [key, member] : by_key) {
    try {
      store.delete_recurring_invoice(to_id(field(member, "id")));
    } catch (const std::exception& e) {
      logger()->error("delete_recurring_invoice failed for removed group member: {}", e.what());
    }
  }
  // The edited row may be among the deleted ones. The answer then names the first row of the
  // form's order, so the page is not left with an id that is gone. The ids are never empty here,
  // since save_recurring has refused a form without customers.
  const bool kept = std::find(ids.begin(), ids.end(), json(existing_id)) != ids.end();
  return {{"ok", true},
          {"id", kept ? json(existing_id) : ids.front()},
          {"ids", ids},
          {"group_id", group}};
}

// Serves both deactivating and deleting, with delete_ choosing the store call, so the choice of
// rows is the same for both.
json AppApi::act_on_recurring(const json& recurring_id, const json& whole_group,
                              bool delete_) const {
  const services::StorageService& store = *storage_service_;
  const int64_t id = to_id(recurring_id);
  // The requested id always comes first, even when its row or its group cannot be found; members
  // are added to it once each.
  std::vector<int64_t> targets = {id};
  if (utils::truthy(whole_group)) {
    if (const json row = store.get_recurring_invoice(id); row.is_object()) {
      for (const json& member : recurring_group_rows(store, row)) {
        const std::optional<int64_t> other = member_id(member);
        if (other && std::find(targets.begin(), targets.end(), *other) == targets.end()) {
          targets.push_back(*other);
        }
      }
    }
  }
  json changed = json::array();
  for (int64_t target : targets) {
    const bool done = delete_ ? store.delete_recurring_invoice(target)
                              : store.deactivate_recurring_invoice(target);
    // Only rows the store reports as changed are listed. The call succeeds if at least one was,
    // and answers not_found if none was.
    if (done) changed.push_back(target);
  }
  if (changed.empty()) return refusal("not_found");
  if (utils::truthy(whole_group)) return {{"ok", true}, {"ids", changed}};
  return {{"ok", true}};
}

// Builds the invoice payload for one template and one customer, storing nothing itself. It reads
// only the name and template_data of the row, which is why the preview can pass a row made from an
// unsaved form.
json AppApi::recurring_invoice_payload(const json& row, const json& issuer, const json& customer,
                                       year_month_day today) const {
  const json content_value = field(row, "template_data");
  const json content = content_value.is_object() ? content_value : json::object();
  const std::string name = text_or_empty(field(row, "name"));
  const json description_value = field(content, "description");
  // An empty or non-text description is replaced by the template's name. One that holds only
  // blanks is not: it is trimmed to nothing and ends in the fixed text below, as does a blank
  // name.
  std::string description = utils::strip(
      description_value.is_string() && !description_value.get_ref<const std::string&>().empty()
          ? description_value.get<std::string>()
          : name);
  if (description.empty()) description = "Recurring invoice";

  // An amount that cannot be read becomes 0 and so fails the test below. Writing the test as not
  // greater than 0 would also catch NaN.
  const double amount = number_value(field(content, "amount")).value_or(0.0);
  if (!(amount > 0)) throw AmountInvalid();
  const double vat_rate = number_value(field(content, "vat_rate")).value_or(DEFAULT_VAT_RATE);
  const double irpf_rate = number_value(field(content, "irpf_rate")).value_or(0.0);
  std::string payment_type = recurring_payment_type(field(content, "payment_type"));
  // The stored code was checked on saving, but an unknown one does not stop the invoice: it is
  // issued with "01".
  if (payment_type.empty()) payment_type = DEFAULT_PAYMENT_TYPE;
  const json operation = field(content, "operation_type");

  // The number is looked up each time a payload is built. In a run each invoice is issued before
  // the next payload is built, so the next lookup comes after the previous number has been used.
  const services::StorageService::NextNumber next = storage_service_->get_next_invoice_number(
      std::nullopt, "F1", "", text_or_empty(field(issuer, "nif")));
  // The two groups differ in what a missing field gives: empty text for name, NIF and contact
  // data, null for the parts of the address merged in after them.
  json issuer_fields = party(issuer, {"name", "nif", "address", "email", "phone"}, "");
  issuer_fields.update(party(issuer, {"postal_code", "town", "province"}, nullptr));
  return {{"invoice_type", "F1"},
          {"invoice_series", next.series},
          {"invoice_number", next.number},
          {"invoice_date", dd_mm_yyyy(today)},
          {"payment_type", payment_type},
          {"irpf_rate", irpf_rate},
          {"issuer", issuer_fields},
          {"recipient", party(customer, {"name", "nif", "address", "email", "phone"}, "")},
          {"items",
           {{{"description", description},
             {"quantity", 1},
             {"unit_price", amount},
             {"vat_rate", vat_rate},
             {"operation_type", utils::truthy(operation) ? text_or_empty(operation) : "S1"}}}},
          {"logo_path", logo_for_series("")},
          {"shipping_channel", "private"},
          {"emitter_source", "normal"},
          {"recipient_type", "company"}};
}

json AppApi::generate_due_recurring() {
  // Two runs at once would each issue an invoice for the same due template: the second waits
  // here, then finds the first one's templates already moved on.
  std::lock_guard run(recurring_run_mutex_);
  const services::StorageService& store = *storage_service_;
  const year_month_day today = local_today();
  const json due = store.get_due_recurring_invoices(utils::format_iso_date(today));
  // With nothing due the run ends before the issuer is looked up, so a missing issuer is reported
  // only when it holds up an invoice.
  if (due.empty()) return {{"ok", true}, {"due", 0}, {"generated", 0}, {"failures", json::array()}};
  const json issuer = resolve_default_issuer(store, *secure_config_);
  if (!issuer.is_object()) {
    // Still ok, since the call itself worked; the reason tells why none of the due templates was
    // issued, and they stay due.
    return {{"ok", true},
            {"due", due.size()},
            {"generated", 0},
            {"reason", "no_issuer"},
            {"failures", json::array()}};
  }

  int64_t generated = 0;
  json failures = json::array();
  for (const json& row : due) {
    // Between two templates only: each one reached is issued and moved on whole; the rest stay
    // due for the next run.
    if (stopping_.stop_requested()) {
      return {{"ok", true},
              {"due", due.size()},
              {"generated", generated},
              {"failures", failures},
              {"stopped", true}};
    }
    // Prepared for each template but added to the list only when a step fails. A listed failure
    // skips that template and the run goes on with the next.
    json failure = {{"id", field(row, "id")}, {"name", text_or_empty(field(row, "name"))}};
    const json customer = store.get_customer(text_or_empty(field(row, "customer_nif")));
    if (!customer.is_object()) {
      failure["reason"] = "customer_not_found";
      failures.push_back(failure);
      continue;
    }
    json payload;
    try {
      payload = recurring_invoice_payload(row, issuer, customer, today);
    } catch (const AmountInvalid&) {
      failure["reason"] = "amount_invalid";
      failures.push_back(failure);
      continue;
    }
    // The invoice, its history row and the template's next date are one transaction: neither
    // a kill nor a failure after the invoice leaves the template due for the period it issued.
    const int64_t template_id = to_id(field(row, "id"));
    // Null means the user may create invoices. A refusal takes the place of the invoice's answer,
    // so the block below reports it like any other failure.
    json answer = permission_denied("invoices_create");
    if (answer.is_null()) {
      // Passes on the due date as it was read, together with the two new dates: today as the last
      // generation and the date computed from the row as the next one.
      answer = emit_invoice(
          payload, false,
          services::recurring_generations::issued_from(
              template_id, {{"next_generation_date", field(row, "next_generation_date")}},
              {{"last_generated_date", utils::format_iso_date(today)},
               {"next_generation_date", services::compute_next_recurring_date(row, today)}}));
    }
    // Anything but a true "ok" counts as failed. A missing reason becomes creation_failed, and the
    // error may be null.
    if (field(answer, "ok") != true) {
      const json reason = field(answer, "reason");
      failure["reason"] = utils::truthy(reason) ? reason : json("creation_failed");
      failure["error"] = field(answer, "error");
      failures.push_back(failure);
      continue;
    }
    ++generated;
  }
  // In a run that was not stopped, each template has either raised generated or added one failure,
  // so the two add up to due.
  return {{"ok", true}, {"due", due.size()}, {"generated", generated}, {"failures", failures}};
}

// Shows the invoice of the first customer only; customer_count tells the page how many customers
// the template is for. A missing issuer or customer is refused before the rest of the form is
// read.
json AppApi::preview_recurring(const json& data) const {
  const services::StorageService& store = *storage_service_;
  const json issuer = resolve_default_issuer(store, *secure_config_);
  if (!issuer.is_object()) return refusal("no_issuer");
  const std::vector<std::string> customer_nifs = recurring_customer_nifs(data);
  const json customer = customer_nifs.empty() ? json() : store.get_customer(customer_nifs.front());
  if (!customer.is_object()) return refusal("customer_not_found");

  const std::string schedule = schedule_of(field(data, "schedule_type"));
  const json day_value = field(data, "day_of_month");
  int64_t day = 1;
  // The day is read more leniently than on saving: 12.8 gives 12, and unreadable text, a missing
  // value or 0 gives 1, so a form that is half filled in can still be previewed.
  if (day_value.is_number_float() && std::isfinite(day_value.get<double>())) {
    day = static_cast<int64_t>(std::trunc(day_value.get<double>()));
  } else if (day_value.is_number_integer() || day_value.is_string()) {
    day = utils::to_int(day_value).value_or(1);
  }
  if (day == 0) day = 1;

  const year_month_day today = local_today();
  const json row = {{"name", text_or_empty(field(data, "name"))},
                    {"template_data", form_template_data(data)}};
  json payload;
  try {
    payload = recurring_invoice_payload(row, issuer, customer, today);
  } catch (const AmountInvalid&) {
    return refusal("amount_invalid");
  }
  // Follows the same rule as save_recurring: an empty date is computed, and a given one must be a
  // real ISO date.
  std::string next_date = utils::strip(text_or_empty(field(data, "next_generation_date")));
  if (next_date.empty()) {
    next_date = services::first_recurring_date(schedule, day, today);
  } else if (!utils::parse_iso_date(next_date)) {
    return refusal("date_invalid");
  }

  // The figures the issued invoice will carry.
  const models::InvoiceFigures figures =
      models::compute_figures({models::InvoiceItem::from_dict(payload["items"][0])},
                              {.irpf_rate = payload["irpf_rate"].get<double>()});
  const double subtotal = figures.subtotal.to_double();
  const double vat = figures.total_vat.to_double();
  const double irpf = figures.irpf.to_double();
  const double total = figures.total.to_double();
  return {{"ok", true},
          {"invoice_series", payload["invoice_series"]},
          {"invoice_number", payload["invoice_number"]},
          {"issuer", payload["issuer"]},
          {"recipient", payload["recipient"]},
          {"items", payload["items"]},
          {"irpf_rate", payload["irpf_rate"]},
          {"payment_type", payload["payment_type"]},
          {"totals", {{"subtotal", subtotal}, {"vat", vat}, {"irpf", irpf}, {"total", total}}},
          {"next_generation_date", next_date},
          {"customer_count", customer_nifs.size()}};
}

void AppApi::register_recurring_methods() {
  methods_.add(
      {.name = "get_all_recurring", .failure_keys = keep_on_failure({{"items", json::array()}})},
      [this](const Args&) {
        const services::StorageService& store = *storage_service_;
        json items = store.get_all_recurring_invoices();
        // The sizes need a pass of their own: a row can be given its group's size only after all
        // rows have been counted.
        std::map<std::string, int64_t> group_sizes;
        for (const json& row : items) {
          if (const std::string group = group_id_of(row); !group.empty()) ++group_sizes[group];
        }
        for (json& row : items) {
          const std::string key = utils::strip(text_or_empty(field(row, "customer_nif")));
          const std::string name = customer_name(store, key);
          const std::string group = group_id_of(row);
          // A customer without a name, or one no longer in the store, is listed by the key so that
          // the row can still be recognised.
          row["customer_name"] = name.empty() ? key : name;
          row["group_id"] = group.empty() ? json() : json(group);
          row["group_size"] = group.empty() ? 1 : group_sizes[group];
        }
        return json{{"ok", true}, {"items", items}};
      });
  methods_.add({.name = "get_recurring"},
               [this](const Args& args) { return get_recurring(args[0]); });
  methods_.add({.name = "save_recurring"},
               [this](const Args& args) { return save_recurring(args[0]); });
  methods_.add({.name = "deactivate_recurring"}, [this](const Args& args) {
    return act_on_recurring(args[0], args[1], /*delete_=*/false);
  });
  methods_.add({.name = "delete_recurring"}, [this](const Args& args) {
    return act_on_recurring(args[0], args[1], /*delete_=*/true);
  });
  methods_.add({.name = "generate_due_recurring"},
               [this](const Args&) { return generate_due_recurring(); });
  methods_.add({.name = "preview_recurring"},
               [this](const Args& args) { return preview_recurring(args[0]); });
  // The group's other file.
  register_report_methods();
}

}  // namespace qv::api
