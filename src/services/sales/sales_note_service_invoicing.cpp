// Delivered notes of one customer billed on one invoice. From the first note read to the link of
// the notes the chain lock is held, so two invoicings of the same notes never overlap; the issue
// re-enters it on this thread. A local-mode invoice's mail is sent only once the lock is given
// up, so a slow mail server never holds every issue of every process.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "services/issuing/invoice_service.h"
#include "services/issuing/invoice_service_files.h"
#include "services/sales/budget_service.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_values.h"
#include "services/store/billing_rule.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace notes = sales_notes_storage;
using namespace sales_note_values;

namespace {

json refusal(std::string_view reason) { return json{{"ok", false}, {"reason", reason}}; }

// Adds one detail under a key the caller picks: "id" for a note that was not found, "ref" for a
// printed number, "message" for a text.
json refusal(std::string_view reason, const char* key, json detail) {
  return json{{"ok", false}, {"reason", reason}, {key, std::move(detail)}};
}

// Turns an empty or blank field into no value, as the invoice fields it feeds are optional.
std::optional<std::string> optional_text(const json& data, const char* key) {
  std::string text = text_of(data, key);
  if (text.empty()) return std::nullopt;
  return text;
}

// The mail of a local-mode invoice, sent once the chain lock is released.
struct PendingMail {
  // Held by value, since the invoice built inside create_grouped_invoice is gone by the time the
  // mail is sent.
  models::Invoice invoice;
  std::string pdf_path;
  std::string xml_path;
  std::string language;
};

// The answer is ready to be returned as it is. The mail is set for a local-mode invoice that has
// its PDF, and a refusal leaves it empty.
struct Grouped {
  json answer;
  std::optional<PendingMail> mail;
};

// The one invoice of the sorted notes of one customer, numbered as the next of its series.
models::Invoice grouped_invoice(const StorageService& storage, const std::vector<json>& sorted,
                                const json& customer, const std::string& invoice_type,
                                const json& issuer_data, const json& irpf_rate,
                                const json& payment_method) {
  std::vector<models::InvoiceItem> items;
  std::string refs;
  for (const json& note : sorted) {
    const std::string number = text_of(note, "full_number");
    // Each billed line names its note, so a line "Queso" of note A1 reads "Albarán A1 (", the day,
    // then "): Queso".
    const std::string prefix = "Albarán " + number + " (" +
                               sales_note_service::day(note.value("issue_date", json())) + "): ";
    for (const json& line : note.value("lines", json::array())) {
      // The printed note turns its lines into items with this same function, so both documents
      // read a line alike.
      models::InvoiceItem item = notes::line_to_item(line);
      item.description = prefix + item.description;
      items.push_back(std::move(item));
    }
    refs += (refs.empty() ? "" : ", ") + number;
  }
  // One note gives "Albarán A1", two give "Albaranes A1, A2".
  const std::string description = (sorted.size() > 1 ? "Albaranes " : "Albarán ") + refs;

  const models::Issuer issuer = issuer_from_block(issuer_data);
  models::Recipient recipient(models::RecipientFields{
      .name = text_of(customer, "customer_name"),
      .address = text_of(customer, "customer_address"),
      .nif = text_of(customer, "customer_nif"),
      .email = optional_text(customer, "customer_email"),
  });

  double irpf = 0.0;
  // A missing or zero rate means no withholding. A rate that is given but cannot be read as a
  // number throws, so it is not billed as 0 unnoticed, and it does so before an invoice number is
  // asked for.
  if (utils::truthy(irpf_rate)) {
    const std::optional<double> read = utils::to_float(irpf_rate);
    if (!read)
      throw std::invalid_argument("irpf_rate is not a number: " + utils::to_str(irpf_rate));
    irpf = *read;
  }
  // Trimmed and cut to two characters, so " 02 " gives "02". An empty method falls back to "01"
  // below.
  const std::string method = utils::first_chars(utils::strip(text_form(payment_method)), 2);

  // invoice_notes gets here with the chain lock held. The preview in notes_invoice holds no lock,
  // so another issue may take this number before the notes are really billed.
  const StorageService::NextNumber next =
      storage.get_next_invoice_number(std::nullopt, invoice_type);
  return models::Invoice(models::InvoiceFields{
      .invoice_number = next.number,
      .invoice_series = next.series,
      .issuer = issuer,
      .recipient = recipient,
      .items = std::move(items),
      .invoice_type = invoice_type,
      .description = utils::first_chars(description, sales_note_service::DESCRIPTION_MAX),
      .payment_type = method.empty() ? "01" : method,
      .logo_path = optional_text(issuer_data, "logo_path"),
      .irpf_rate = irpf,
  });
}

// The first of the notes that is no longer a delivered note without an invoice.
json changed_note(const SalesNotesStorage& db, const std::vector<json>& sorted) {
  for (const json& note : sorted) {
    // Read again from the store, as the copies in the list date from before the issue.
    const json now = db.get_note(note["id"].get<int64_t>());
    if (now.is_null() || utils::truthy(now["invoice_id"]) ||
        text_of(now, "status") != notes::NOTE_DELIVERED) {
      return note["full_number"];
    }
  }
  // Nothing differs at this moment, so the refusal carries a null reference.
  return nullptr;
}

// Builds the invoice, issues it with the notes linked in the same transaction, and turns the
// outcome into an answer. It must run under the chain lock and does not send the mail itself: it
// hands it back for the caller to send after the release.
Grouped create_grouped_invoice(const StorageService& storage, const SalesNotesStorage& db,
                               InvoiceService& issuing, const std::vector<json>& sorted,
                               const json& customer, const std::string& invoice_type,
                               const json& issuer_data, const models::SystemInfo& system_info,
                               const std::string& language, const json& irpf_rate,
                               const json& payment_method) {
  json ids = json::array();
  for (const json& note : sorted) ids.push_back(note["id"]);
  models::Invoice invoice = grouped_invoice(storage, sorted, customer, invoice_type, issuer_data,
                                            irpf_rate, payment_method);

  // The notes are linked in the transaction that stores the invoice, so a kill leaves both or
  // neither; a note no longer delivered and unlinked by then stores nothing at all, as the
  // invoice would bill it.
  int64_t linked = 0;
  // Set inside the link and read after the issue, which tells a note that changed apart from other
  // reasons for a failed issue.
  bool changed = false;
  const RowLink link = [&](utils::sqlite::Connection& conn, int64_t row_id) {
    linked = SalesNotesStorage::mark_invoiced(conn, ids, row_id, invoice.full_invoice_number());
    // With three ids and two rows marked, one note has changed in the meantime. The throw makes
    // the storing transaction fail, which also takes back the two marks.
    if (linked < static_cast<int64_t>(ids.size())) {
      changed = true;
      throw std::runtime_error("a note to invoice is no longer delivered");
    }
  };
  // The mail waits for the lock to be released: issued here without it.
  const CreateInvoiceResult issued =
      issuing.create_invoice(invoice, system_info, language, true, false, false, link);
  // Tested before the general failure, so the caller learns which note changed instead of getting
  // the message of the exception.
  if (changed) return {refusal("not_delivered", "ref", changed_note(db, sorted)), std::nullopt};
  // An invoice without a row id is refused even when the issue reports success, and the answer
  // below relies on this when it reads db_id.
  if (!issued.success || invoice.db_id.value_or(0) == 0) {
    json refused = refusal("invoice_failed", "message", issued.message);
    if (issued.rule) refused["refusal"] = billing_rule::to_json(*issued.rule);
    return {refused, std::nullopt};
  }
  const std::string pdf_path = issued.pdf_path.value_or("");

  json answer{{"ok", true},
              {"invoice_id", *invoice.db_id},
              {"invoice_ref", invoice.full_invoice_number()},
              {"pdf_path", pdf_path},
              {"linked", linked}};
  // The invoice is stored and the notes are linked even without a PDF, so the answer stays ok and
  // carries a warning. A refusal here would invite a second attempt on notes that are already
  // billed.
  if (pdf_path.empty()) {
    answer["warning"] = "pdf_failed";
    answer["message"] = issued.message;
  }
  std::optional<PendingMail> mail;
  if (invoice.environment == config::LOCAL && !pdf_path.empty()) {
    // The path is put together from the folder and the invoice's file stem; whether the file
    // exists is not tested here.
    const std::filesystem::path xml =
        issuing.local_xml_dir() / ("Factura_" + invoice_files::file_stem(invoice) + ".xml");
    mail = PendingMail{invoice, pdf_path, xml.string(), language};
  }
  return {std::move(answer), std::move(mail)};
}

}  // namespace

namespace sales_note_service {

// Keeps the first place of a repeated id, so [3, 5, 3] gives 3 and 5 and no note is billed twice.
// A missing or empty list is valid and empty, while one entry that is no id makes the whole list
// invalid.
NoteIds unique_note_ids(const json& note_ids) {
  NoteIds read;
  if (!utils::truthy(note_ids)) return read;
  if (!note_ids.is_array()) return {{}, false};
  std::set<int64_t> seen;
  for (const json& value : note_ids) {
    const std::optional<int64_t> id =
        value.is_boolean() || value.is_null() ? std::nullopt : utils::to_int(value);
    if (!id) {
      read.valid = false;
    } else if (seen.insert(*id).second) {
      read.ids.push_back(*id);
    }
  }
  return read;
}

}  // namespace sales_note_service

// The checks shared by the preview and the real invoicing. The first one that fails ends the call
// with its refusal; a null refusal means that notes, customer and issuer are filled in. The result
// holds as long as the notes do not change, which is why invoice_notes calls it inside the lock.
SalesNoteService::Billable SalesNoteService::billable_notes(const json& note_ids,
                                                            const std::string& invoice_type,
                                                            const json& issuer_data) const {
  if (!invoice_) return {refusal("invoice_service_missing")};
  const sales_note_service::NoteIds read = sales_note_service::unique_note_ids(note_ids);
  if (!read.valid) return {refusal("invalid_ids")};
  const std::vector<int64_t>& ids = read.ids;
  if (ids.empty()) return {refusal("no_notes")};
  // Counted after repeated ids are dropped.
  if (ids.size() > sales_note_service::MAX_NOTES_PER_INVOICE) return {refusal("too_many")};
  if (invoice_type != "F1" && invoice_type != "F2") return {refusal("invalid_type")};

  Billable billable;
  for (const int64_t id : ids) {
    json note = db_.get_note(id);
    if (note.is_null()) return {refusal("not_found", "id", id)};
    const std::string status = text_of(note, "status");
    // Either the link or the status is enough to count as invoiced. This has to come before the
    // next test, which would report such a note as not delivered.
    if (utils::truthy(note["invoice_id"]) || status == notes::NOTE_INVOICED) {
      return {refusal("already_invoiced", "ref", note["full_number"])};
    }
    if (status != notes::NOTE_DELIVERED) {
      return {refusal("not_delivered", "ref", note["full_number"])};
    }
    billable.notes.push_back(std::move(note));
  }
  std::vector<json>& found = billable.notes;
  const std::string key = sales_note_service::customer_key(found.front());
  for (const json& note : found) {
    if (sales_note_service::customer_key(note) != key) return {refusal("mixed_customers")};
  }
  // Date, then series, then number set the order of the invoice's lines and references, whatever
  // order the ids came in. Notes equal in all three keep the order of the request.
  std::stable_sort(found.begin(), found.end(), [](const json& a, const json& b) {
    return std::tuple(text_of(a, "issue_date"), text_of(a, "series"), text_of(a, "note_number")) <
           std::tuple(text_of(b, "issue_date"), text_of(b, "series"), text_of(b, "note_number"));
  });
  // The customer's details come from the earliest note that has a NIF, or from the earliest note
  // when none has one. This must follow the sort for "earliest" to hold.
  const auto with_nif = std::find_if(found.begin(), found.end(), [](const json& note) {
    return !text_of(note, "customer_nif").empty();
  });
  billable.customer = with_nif == found.end() ? found.front() : *with_nif;

  const CheckAnswer check = validate_customer_for_invoice(
      text_of(billable.customer, "customer_nif"), text_of(billable.customer, "customer_email"),
      invoice_type, customer_country_for(*storage_, issuer_data));
  if (!check.ok) return {refusal("invalid_customer", "message", check.message)};
  billable.issuer = resolve_issuer_data(*storage_, issuer_data);
  // A NIF made of spaces counts as missing.
  if (utils::strip(text_of(billable.issuer, "nif")).empty()) return {refusal("issuer_required")};
  return billable;
}

// Shows the invoice these notes would make. It takes no lock, stores nothing and leaves the notes
// unlinked.
json SalesNoteService::notes_invoice(const json& note_ids, const std::string& invoice_type,
                                     const json& issuer_data, const json& irpf_rate,
                                     const json& payment_method) const {
  const Billable billable = billable_notes(note_ids, invoice_type, issuer_data);
  if (!billable.refusal.is_null()) return billable.refusal;
  return {{"ok", true},
          {"invoice", grouped_invoice(*storage_, billable.notes, billable.customer, invoice_type,
                                      billable.issuer, irpf_rate, payment_method)
                          .to_dict()}};
}

json SalesNoteService::invoice_notes(const json& note_ids, const std::string& invoice_type,
                                     const json& issuer_data, const models::SystemInfo* system_info,
                                     const std::string& language, const json& irpf_rate,
                                     const json& payment_method) const {
  // Tested before the lock, since the lock is taken through this same service.
  if (!invoice_) return refusal("invoice_service_missing");
  Grouped grouped;
  {
    // The notes are read and checked after the lock is taken, so a call that waited sees the links
    // made by the one before it. The block ends the lock, and the result is declared outside so
    // that it outlives it.
    const utils::ChainLock lock = invoice_->chain_lock();
    const Billable billable = billable_notes(note_ids, invoice_type, issuer_data);
    if (!billable.refusal.is_null()) return billable.refusal;
    const models::SystemInfo default_system;
    grouped = create_grouped_invoice(
        *storage_, db_, *invoice_, billable.notes, billable.customer, invoice_type, billable.issuer,
        system_info ? *system_info : default_system, language, irpf_rate, payment_method);
  }
  // The answer is settled by now, and what the mail call returns does not change it.
  if (grouped.mail) {
    invoice_->email_local_invoice_if_smtp(grouped.mail->invoice, grouped.mail->pdf_path,
                                          grouped.mail->xml_path, grouped.mail->language);
  }
  return grouped.answer;
}

}  // namespace qv::services
