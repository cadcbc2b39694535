// One issued invoice as the detail panel shows it: parties, lines, totals, chain fields, the AEAT
// state with its Spanish text, whether it may be corrected or resent, and its payment and Stripe
// state; and the payment lines and online payment way that the invoice's mails carry.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/aeat_errors.h"
#include "config/secure_config.h"
#include "models/invoice_item.h"
#include "services/issuing/invoice_service.h"
#include "services/store/storage_service.h"
#include "services/stripe/invoice_stripe_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Precondition: `object` is a JSON object. `value()` gives null for a missing key but throws on
// null, a list or a text, which is why callers here test `is_object()` or refuse a null record
// first.
std::string text_at(const json& object, const char* key) {
  return text_or_empty(object.value(key, json()));
}

// The first non-empty of the party object's `key` and the record's top-level `flat_key`.
std::string party_text(const json& party, const char* key, const json& record,
                       const char* flat_key) {
  // A party that is not an object is skipped without an error, so a record with only the flat keys
  // still yields its name, NIF and e-mail.
  std::string text = party.is_object() ? text_at(party, key) : "";
  return text.empty() ? text_at(record, flat_key) : text;
}

// The first of the two keys whose number is not zero, else 0.
double first_non_zero(const json& record, const char* key, const char* other) {
  // A stored 0 counts as absent: `{"subtotal": 0, "base_amount": 50}` gives 50. A negative amount
  // is not zero and is returned as it stands.
  const double value = number_or_zero(record.value(key, json()));
  return value != 0.0 ? value : number_or_zero(record.value(other, json()));
}

// The record's value, or an empty object when it is missing or empty.
json object_or_empty(const json& record, const char* key) {
  // Only empty or missing values become `{}`. A non-empty text or list comes through unchanged, so
  // code that reads keys from the result must still test `is_object()`, as `party_text` and
  // `correction_fields` do.
  const json value = record.value(key, json());
  return utils::truthy(value) ? value : json::object();
}

// Needs an object, since `item.value()` throws on anything else; `get_invoice_detail` filters the
// lines before calling. The discount goes through `models::parse_discount` and not
// `number_or_zero` like the other figures.
json line_of(const json& item) {
  return {{"description", text_at(item, "description")},
          {"quantity", number_or_zero(item.value("quantity", json()))},
          {"unit_price", number_or_zero(item.value("unit_price", json()))},
          {"vat_rate", number_or_zero(item.value("vat_rate", json()))},
          {"discount", models::parse_discount(item.value("discount", json()))}};
}

// The source, or std::runtime_error when the program does not hold that service.
template <class F>
const F& available(const F& source, const char* service) {
  // Tested before the call so that the error names the service in words. Returning the source
  // itself lets a caller fetch and call it in one expression. In `get_invoice_detail` the throw
  // ends in the inner handlers, in `with_pay_link` it goes on to the caller.
  if (!source) throw std::runtime_error(std::string(service) + " is not available");
  return source;
}

// These names end up inside the message built by `available`, for example "the collection service
// is not available", so they must read as the start of a sentence.
constexpr const char* COLLECTIONS = "the collection service";
constexpr const char* STRIPE_LINKS = "the Stripe link service";
constexpr const char* STRIPE_DEBITS = "the Stripe debit service";

}  // namespace

// Answers a fragment that `get_invoice_detail` merges into its own object. The `correction` key
// exists only when `correctable` is true, so a reader must look at the flag first.
json AppApi::correction_fields(const json& invoice, const json& recipient,
                               const std::string& aeat_status) const {
  const std::string mode = saved_mode();
  // All the conditions must hold together. The status is compared by its beginning because a code
  // may follow it after a colon. The invoice must also belong to the mode saved now: a rejected
  // invoice with environment "preproduction" is not correctable while the saved mode is
  // "production".
  const bool correctable =
      (aeat_status.starts_with("Rechazado") || aeat_status.starts_with("Incorrecto")) &&
      !utils::truthy(invoice.value("mirrored", json())) &&
      (mode == "preproduction" || mode == "production") && text_at(invoice, "environment") == mode;
  if (!correctable) return {{"correctable", false}};
  json fields = json::object();
  // The field list belongs to `InvoiceService`, so a field added there appears here without a
  // change. Each listed field gets a key, blank when the recipient is no object.
  for (std::string_view field : services::InvoiceService::CORRECTABLE_RECIPIENT_FIELDS) {
    // A `string_view` need not end in a null character, so an owned string is made before
    // `c_str()` is passed on.
    const std::string key(field);
    fields[key] = recipient.is_object() ? text_at(recipient, key.c_str()) : "";
  }
  return {
      {"correctable", true},
      {"correction", {{"recipient", fields}, {"description", text_at(invoice, "description")}}}};
}

// Works in layers. A missing record or a failure in the core fields answers `ok: false`, while the
// payment, Stripe and error-text lookups each have a handler of their own and leave defaults
// behind, so the panel still shows the invoice when one of those services is down.
json AppApi::get_invoice_detail(const json& invoice_id) const {
  try {
    const int64_t id = to_id(invoice_id);
    const json record = storage_service_->get_invoice_by_id(id);
    // Must come before the reads below, because `value()` throws on a null record and the answer
    // would then carry a JSON error text instead of "not_found".
    if (record.is_null()) return {{"ok", false}, {"error", "not_found"}};

    const json issuer = object_or_empty(record, "issuer");
    const json recipient = object_or_empty(record, "recipient");
    const std::string issuer_nif = services::record_issuer_nif(record);
    // Records may carry an amount under either of two keys, and the first that is not zero wins.
    const double subtotal = first_non_zero(record, "subtotal", "base_amount");
    const double vat_total = first_non_zero(record, "vat_total", "total_vat");
    const double total = first_non_zero(record, "total", "total_amount");
    json items = json::array();
    // Anything but a list yields no lines, and entries that are not objects are left out, as
    // `line_of` would throw on them.
    if (const json lines = record.value("items", json()); lines.is_array()) {
      for (const json& item : lines) {
        if (item.is_object()) items.push_back(line_of(item));
      }
    }

    // Declared outside the `try` with the values to show when it fails. For a total of 121 and no
    // collection service, the answer has paid 0, outstanding 121 and an empty payment status.
    std::string reference, reference_formatted, iban, payment_status;
    double paid = 0.0, outstanding = total;
    try {
      // Asked before the outstanding amount, so the reference and IBAN already read stay in the
      // answer if the second lookup fails.
      const json info = available(payment_sources_.pay_instructions, COLLECTIONS)(record, 0.0);
      reference = text_at(info, "reference");
      reference_formatted = text_at(info, "reference_formatted");
      // The IBAN stays empty unless the instructions say the bank is to be shown.
      if (utils::truthy(info.value("show_bank", json()))) iban = text_at(info, "iban_formatted");
      const json owed = available(payment_sources_.outstanding, COLLECTIONS)("invoice", id);
      // A refusal arrives as data, not as an exception. Throwing here sends both kinds of failure
      // down the same path, which keeps the defaults.
      if (!utils::truthy(owed.value("ok", json()))) {
        throw std::runtime_error("outstanding: " + text_at(owed, "reason"));
      }
      // Both amounts are read into locals before `paid` or `outstanding` changes, so a throw while
      // reading cannot leave a new paid amount beside the default outstanding one.
      const double owed_paid = number_or_zero(owed.value("paid", json()));
      const double owed_outstanding = number_or_zero(owed.value("outstanding", json()));
      payment_status = text_at(owed, "status");
      paid = owed_paid;
      outstanding = owed_outstanding;
    } catch (const std::exception& e) {
      logger()->debug("invoice payment state failed: {}", e.what());
    }

    json stripe = json::object();
    try {
      // Filled step by step: if the debit lookup throws, the object keeps the link state and
      // `linkable` but has no `debit` or `mandate` key. If the first call throws, it stays `{}`.
      stripe = available(payment_sources_.stripe_state, STRIPE_LINKS)(id, issuer_nif);
      stripe["linkable"] = services::is_linkable_type(text_at(record, "invoice_type"));
      const json debit = available(payment_sources_.debit_state, STRIPE_DEBITS)(id, record);
      stripe["debit"] = debit.value("debit", json());
      stripe["mandate"] = debit.value("mandate", json());
    } catch (const std::exception& e) {
      logger()->debug("invoice stripe state failed: {}", e.what());
    }

    const std::string status = text_at(record, "aeat_status");
    std::string code, description;
    // Splits at the first colon: "Rechazado: 99" gives the code "99" with the blank removed. A
    // status without a colon leaves code and description empty.
    if (const std::size_t colon = status.find(':'); colon != std::string::npos) {
      code = utils::strip(status.substr(colon + 1));
      try {
        // The code is already set here, so a failed description lookup loses only the text.
        description = config::describe_aeat_error(code);
      } catch (const std::exception& e) {
        logger()->debug("AEAT error description failed: {}", e.what());
      }
    }
    const bool mirrored = utils::truthy(record.value("mirrored", json()));

    json answer = {{"ok", true},
                   {"series", text_at(record, "invoice_series")},
                   {"number", text_at(record, "invoice_number")},
                   {"invoice_type", text_at(record, "invoice_type")},
                   {"issue_date", text_at(record, "issue_date")},
                   {"generation_timestamp", text_at(record, "generation_timestamp")},
                   {"issuer_name", party_text(issuer, "name", record, "issuer_name")},
                   {"issuer_nif", issuer_nif},
                   {"recipient_name", party_text(recipient, "name", record, "recipient_name")},
                   {"recipient_nif", party_text(recipient, "nif", record, "recipient_nif")},
                   {"recipient_email", party_text(recipient, "email", record, "recipient_email")}};
    answer.update(correction_fields(record, recipient, status));
    // `resendable` accepts any status that begins with "Error" but only the exact word "Unknown",
    // and refuses mirrored invoices. `pdf_path_today` has no handler of its own here: an exception
    // from it turns the whole answer into `ok: false`.
    answer.update(
        {{"resendable", (status.starts_with("Error") || status == "Unknown") && !mirrored},
         {"subtotal", subtotal},
         {"vat_total", vat_total},
         {"total", total},
         {"aeat_status", status},
         {"aeat_status_code", code},
         {"aeat_status_description", description},
         {"aeat_csv", text_at(record, "aeat_csv")},
         {"aeat_response", text_at(record, "aeat_response")},
         {"aeat_submitted_at", text_at(record, "aeat_submitted_at")},
         {"hash_value", text_at(record, "hash_value")},
         {"previous_hash", text_at(record, "previous_hash")},
         {"pdf_path", pdf_path_today(record)},
         {"items", items},
         {"store_id", text_at(record, "store_id")},
         {"mirrored", mirrored},
         {"payment_type", text_at(record, "payment_type")},
         {"payment_reference", reference},
         {"payment_reference_formatted", reference_formatted},
         {"iban", iban},
         {"paid", paid},
         {"outstanding", outstanding},
         {"payment_status", payment_status},
         {"stripe", stripe}});
    return answer;
  } catch (const std::exception& e) {
    logger()->error("get_invoice_detail failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Adds at most one online way to pay. Data that already carries a link or a debit is returned
// unchanged without asking any source, and a missing service throws, which `invoice_pay_text`
// catches.
json AppApi::with_pay_link(const json& invoice_data) const {
  if (utils::truthy(invoice_data.value("pay_link", json())) ||
      utils::truthy(invoice_data.value("pay_debit", json()))) {
    return invoice_data;
  }
  const int64_t id = to_id(invoice_data.value("db_id", json()));
  // The debit is asked first and wins: when there is one, the function returns before the payment
  // link is looked up, so a mail does not offer both.
  const json debit = available(payment_sources_.pay_debit_for, STRIPE_DEBITS)(id);
  if (utils::truthy(debit)) {
    json copy = invoice_data;
    copy["pay_debit"] = debit;
    return copy;
  }
  const json link = available(payment_sources_.stripe_link, STRIPE_LINKS)(id);
  const std::string url = text_at(link, "link_url");
  // A link counts only while its status is "open" and it has an address. One with any other status
  // leaves the data as it came.
  if (text_at(link, "status") == "open" && !url.empty()) {
    json copy = invoice_data;
    copy["pay_link"] = {{"id", text_at(link, "link_id")},
                        {"url", url},
                        {"amount", number_or_zero(link.value("link_amount", json()))}};
    return copy;
  }
  return invoice_data;
}

// A failure costs the payment lines, not the mail: the error is logged and the empty text is what
// `mail_invoice` passes on.
std::string AppApi::invoice_pay_text(const json& invoice_data) const {
  try {
    json row = invoice_data;
    // Data without a stored id skips both lookups, and the text is then written from the given
    // fields alone.
    if (const json db_id = invoice_data.value("db_id", json()); utils::truthy(db_id)) {
      const json owed =
          available(payment_sources_.outstanding, COLLECTIONS)("invoice", to_id(db_id));
      if (!utils::truthy(owed.value("ok", json()))) {
        throw std::runtime_error("outstanding: " + text_at(owed, "reason"));
      }
      // Order matters: `with_pay_link` starts again from `invoice_data`, so an outstanding amount
      // set on `row` before this line would be lost.
      row = with_pay_link(invoice_data);
      row["outstanding"] = owed["outstanding"];
    }
    return available(payment_sources_.pay_instructions_text, COLLECTIONS)(row, current_lang(), 0.0);
  } catch (const std::exception& e) {
    logger()->debug("invoice pay text failed: {}", e.what());
    return "";
  }
}

// Also registers the mail and file groups, so this one call covers all three.
void AppApi::register_invoice_detail_methods() {
  methods_.add({.name = "get_invoice_detail"},
               [this](const Args& args) { return get_invoice_detail(args[0]); });
  register_invoice_mail_methods();
  register_invoice_file_methods();
}

}  // namespace qv::api
