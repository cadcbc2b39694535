// Rectificative invoices: an R1 to R5 that cancels a stored invoice in full, with its lines
// negated, issued through the one issue path. Whether the invoice is already cancelled is asked
// again once the issue holds the chain lock, so two rectificatives of one invoice at the same
// moment cannot both pass.
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <utility>

#include "services/issuing/invoice_service.h"
#include "services/store/billing_rule.h"
#include "services/store/rectified_reference.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

// Both members are views that own nothing; the table below fills them from string literals, which
// live as long as the program.
struct CancelText {
  std::string_view language;
  std::string_view text;
};

// The description of a cancelling rectificative, by language; {number} is the rectified
// invoice's full number.
constexpr std::array<CancelText, 7> CANCEL_DESCRIPTIONS = {{
    {"es", "Anulación de factura {number}"},
    {"en", "Cancellation of invoice {number}"},
    {"ca", "Anul·lació de factura {number}"},
    {"fr", "Annulation de la facture {number}"},
    {"de", "Stornierung der Rechnung {number}"},
    {"it", "Annullamento della fattura {number}"},
    {"pt", "Anulação da fatura {number}"},
}};

// Each text in the table must contain {number}: without it `find` gives npos and `replace` throws.
// "es" with the number A-12 gives "Anulación de factura A-12".
std::string cancel_description(const std::string& language, const std::string& number) {
  // Row 1 is English, the fallback for a language not in the table, so moving the rows changes
  // that fallback.
  std::string_view text = CANCEL_DESCRIPTIONS[1].text;
  for (const CancelText& entry : CANCEL_DESCRIPTIONS) {
    if (entry.language == language) text = entry.text;
  }
  std::string out(text);
  const std::string placeholder = "{number}";
  out.replace(out.find(placeholder), placeholder.size(), number);
  return out;
}

// A missing key, null or a value that is no string reads as empty text, so a number 7 gives "" and
// not "7". `row` itself must be an object, as `value` throws on anything else.
std::string text_at(const json& row, const char* key) {
  const json value = row.value(key, json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

json refused(std::string error) { return {{"success", false}, {"error", std::move(error)}}; }

// The refusal `code` naming the invoice `number` (and any other record `values` names): its
// words' figures for the page and the agent under "refusal"; `reason` the answer's own, where it
// has one.
json refused_naming(std::string error, const std::string& code, const std::string& number,
                    std::map<std::string, std::string> values = {}, bool reason = true) {
  values.emplace("invoice", number);
  // The refused invoice comes first, then the rectificative when `values` names one.
  std::vector<std::string> records = {number};
  if (const auto other = values.find("rectificative"); other != values.end()) {
    records.push_back(other->second);
  }
  // Passes a copy of `error`, because the text is moved into the refusal two statements below.
  json answer = refused(error);
  if (reason) answer["reason"] = code;
  answer["refusal"] =
      billing_rule::to_json({code, std::move(error), std::move(records), {}, std::move(values)});
  return answer;
}

// Keeps the kind of number: an integer 3 becomes the integer -3, and 2.5 becomes -2.5, so whole
// quantities never pass through floating point.
models::Number negated(const models::Number& quantity) {
  return quantity.is_integer() ? models::Number(-quantity.as_integer())
                               : models::Number(-quantity.as_double());
}

}  // namespace

// Gives the first reason that stops `rect_type` from rectifying the stored invoice, or nullopt
// when none does. The checks on the invoice's own data come before the one that queries the store.
std::optional<json> InvoiceService::rectification_refusal(const json& stored,
                                                          const std::string& full_number,
                                                          const std::string& rect_type) const {
  const models::Invoice view = models::Invoice::from_dict(stored);
  const std::string& type = view.invoice_type;
  // An R5 may itself be rectified by another R5; an F1 is turned away here.
  if (rect_type == "R5" && type != "F2" && type != "R5") {
    return refused_naming("R5 solo rectifica facturas simplificadas (F2).", "r5_simplified_only",
                          full_number, {}, false);
  }
  // Either one missing, name or NIF, is enough to refuse R1 to R4.
  if (rect_type != "R5" && (view.recipient.name.empty() || view.recipient.nif.empty())) {
    return refused_naming(
        "La factura original no identifica al cliente (nombre y NIF): rectifíquela con R5.",
        "no_customer", full_number, {}, false);
  }
  return cancelled_refusal(stored, full_number);
}

// Uses `stored` only to identify the invoice by issuer, number and environment, and asks the store
// afresh on each call. That is why the same `stored` can serve both the draft and the later check
// inside the issue.
std::optional<json> InvoiceService::cancelled_refusal(const json& stored,
                                                      const std::string& full_number) const {
  const json issuer = stored.value("issuer", json::object());
  const std::string nif = issuer.is_object() ? text_at(issuer, "nif") : std::string();
  for (const json& found :
       storage_->find_rectifications(nif, full_number, text_at(stored, "environment"))) {
    // "01" is the reason `rectificative_draft` writes on a full cancellation; a rectification with
    // another reason does not block a new one.
    if (text_at(found, "reason") != "01") continue;
    return refused_naming(
        "La factura " + full_number + " ya está anulada por " + text_at(found, "number") + ".",
        "already_cancelled", full_number, {{"rectificative", text_at(found, "number")}});
  }
  return std::nullopt;
}

// Applies to any type starting with R. An invoice with no reference, or whose reference finds
// nothing in the store, passes without refusal.
std::optional<json> InvoiceService::annulled_original_refusal(
    const models::Invoice& invoice) const {
  if (!invoice.invoice_type.starts_with('R')) return std::nullopt;
  const std::string reference = invoice.original_full_number();
  if (reference.empty()) return std::nullopt;
  // Another installation's invoice of the issuer too: its annulment holds here once pulled.
  const json original =
      storage_->find_invoice_by_reference(invoice.issuer.nif, reference, invoice.environment, true);
  if (!original.is_object()) return std::nullopt;
  // Tested before the annulment, so an original that is both rejected and annulled is answered as
  // "not_registered".
  if (is_rejected_status(text_at(original, "aeat_status"))) {
    return refused_naming("La factura " + text_at(original, "number") +
                              " fue rechazada por la AEAT: corríjala antes de rectificarla.",
                          "not_registered", text_at(original, "number"));
  }
  if (!utils::truthy(original.value("annulled", json()))) return std::nullopt;
  return refused_naming(
      "La factura " + text_at(original, "number") + " está anulada: no admite rectificativas.",
      "annulled", text_at(original, "number"));
}

void InvoiceService::spell_rectified_as_stored(models::Invoice& invoice) const {
  // The `services::` qualifier is needed: inside the class the bare name would find this member
  // and not the free function.
  services::spell_rectified_as_stored(*storage_, invoice);
}

// Fills `*rectificative` only when every check passes; on a refusal it stays untouched. Nothing is
// issued here, and the number is left empty for the issue to allocate.
json InvoiceService::rectificative_draft(int64_t original_invoice_id, const std::string& rect_type,
                                         const std::string& language,
                                         models::Invoice* rectificative) const {
  const json stored = storage_->get_invoice_by_id(original_invoice_id);
  if (!stored.is_object()) return refused("Original invoice not found");
  if (utils::truthy(stored.value("mirrored", json()))) {
    return refused_naming("La factura pertenece a otra tienda.", "mirrored",
                          text_at(stored, "full_invoice_number"));
  }
  const std::string full_number = text_at(stored, "full_invoice_number");
  if (auto refusal = rectification_refusal(stored, full_number, rect_type)) return *refusal;

  const models::Invoice original = models::Invoice::from_dict(stored);
  std::vector<models::InvoiceItem> items;
  for (const models::InvoiceItem& line : original.items) {
    // Copies the whole line and changes only the quantity, so the price keeps its sign: 2 units at
    // 50 become -2 at 50, which is -100.
    models::InvoiceItem copy = line;
    copy.quantity = negated(line.quantity);
    items.push_back(std::move(copy));
  }
  // Read once, so the series' year and the issue date agree even when the call runs across
  // midnight on New Year's Eve.
  const utils::DateTime today = utils::now_local();
  *rectificative = models::Invoice(models::InvoiceFields{
      .invoice_number = "",
      .invoice_series = default_series(rect_type, today.year),
      .issue_date = today,
      .issuer = original.issuer,
      .recipient = original.recipient,
      .items = std::move(items),
      .banking = original.banking,
      .invoice_type = rect_type,
      .description = cancel_description(language, full_number),
      .payment_type = original.payment_type,
      .original_invoice_series = text_at(stored, "invoice_series"),
      .original_invoice_number = text_at(stored, "invoice_number"),
      .rectification_reason = "01",
      .original_invoice_date = utils::format_iso_date(utils::date_of(original.issue_date)),
      .logo_path = original.logo_path,
      .irpf_rate = original.irpf_rate,
      .recipient_type = original.recipient_type,
      .clave_regimen = original.clave_regimen,
      // The original's rule, so that every figure is the original's negated.
      .figures_rule = original.figures_rule,
  });
  // Hands back the stored invoice and its number so that the caller can repeat the cancellation
  // check without loading them again.
  return {{"success", true}, {"stored", stored}, {"full_number", full_number}};
}

// Drafts the rectificative, then issues it with a callback that repeats the cancellation check.
// Refusals and standard exceptions alike come back as an answer with "success" false.
json InvoiceService::create_rectificative(int64_t original_invoice_id, const std::string& rect_type,
                                          const models::SystemInfo& system_info,
                                          const std::string& language) {
  try {
    models::Invoice rectificative;
    const json draft =
        rectificative_draft(original_invoice_id, rect_type, language, &rectificative);
    if (!utils::truthy(draft.value("success", json()))) return draft;
    // A reference into `draft`, which the callback below also reads, so `draft` must outlive the
    // call to `issue`.
    const json& stored = draft["stored"];
    const std::string full_number = draft["full_number"].get<std::string>();

    std::optional<json> late_refusal;
    const CreateInvoiceResult result = issue(
        rectificative, system_info, language, true, true, true,
        [&] { return cancelled_refusal(stored, full_number); }, &late_refusal);
    // Looked at before `result.success`, so the caller gets the full refusal with its code and
    // records and not just a message.
    if (late_refusal) return *late_refusal;
    if (!result.success) return refused(result.message);
    // Reached only after a successful issue, and given the id of the original invoice, not of the
    // rectificative.
    if (collection_hook_) collection_hook_->on_rectified(original_invoice_id);
    return {{"success", true},
            {"invoice_number", rectificative.full_invoice_number()},
            {"invoice_id", rectificative.db_id.value_or(0)},
            {"message", result.message},
            {"pdf_path", result.pdf_path.value_or("")}};
  } catch (const std::exception& error) {
    return refused(error.what());
  }
}

}  // namespace qv::services
