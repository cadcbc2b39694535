// Payment instructions of an invoice: what the customer is told about paying it.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/doc_locale/doc_locale.h"
#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

// Templates of one language. The views point at string literals, so they stay valid for the whole
// run. `debit` is a complete message used alone; the other three are lines that
// pay_instructions_text joins.
struct PayTexts {
  std::string_view language;
  std::string_view amount;
  std::string_view reference;
  std::string_view link;
  std::string_view debit;
};

// English must stay at index 1, where texts_for looks for its fallback. The marks in braces must
// match the names that pay_instructions_text passes; a mark spelled otherwise would reach the
// customer unfilled.
constexpr std::array<PayTexts, 7> PAY_TEXTS = {{
    {"es", "Importe pendiente: {amount}",
     "Referencia de pago (indíquela en la transferencia): {ref}", "Pague online: {url}",
     "El importe de {amount} se cargará en su cuenta ••••{last4} mediante adeudo directo SEPA. "
     "No tiene que hacer nada."},
    {"en", "Amount due: {amount}", "Payment reference (quote it on the transfer): {ref}",
     "Pay online: {url}",
     "The amount of {amount} will be charged to your account ••••{last4} by SEPA direct debit. "
     "You do not need to do anything."},
    {"ca", "Import pendent: {amount}",
     "Referència de pagament (indiqueu-la a la transferència): {ref}", "Pagueu en línia: {url}",
     "L'import de {amount} es carregarà al vostre compte ••••{last4} mitjançant càrrec directe "
     "SEPA. No heu de fer res."},
    {"fr", "Montant restant dû : {amount}",
     "Référence de paiement (à indiquer sur le virement) : {ref}", "Payer en ligne : {url}",
     "Le montant de {amount} sera débité de votre compte ••••{last4} par prélèvement SEPA. Vous "
     "n'avez rien à faire."},
    {"de", "Offener Betrag: {amount}",
     "Zahlungsreferenz (bitte bei der Überweisung angeben): {ref}", "Online bezahlen: {url}",
     "Der Betrag von {amount} wird per SEPA-Lastschrift von Ihrem Konto ••••{last4} abgebucht. "
     "Sie müssen nichts weiter tun."},
    {"it", "Importo dovuto: {amount}", "Riferimento di pagamento (da indicare nel bonifico): {ref}",
     "Paghi online: {url}",
     "L'importo di {amount} sarà addebitato sul Suo conto ••••{last4} tramite addebito diretto "
     "SEPA. Non deve fare nulla."},
    {"pt", "Valor em dívida: {amount}",
     "Referência de pagamento (indique-a na transferência): {ref}", "Pague online: {url}",
     "O valor de {amount} será debitado na sua conta ••••{last4} por débito direto SEPA. Não "
     "necessita de fazer nada."},
}};

// The code is compared exactly, so "de" gets German while "de-AT" or "DE" falls back to English.
const PayTexts& texts_for(std::string_view language) {
  for (const PayTexts& texts : PAY_TEXTS) {
    if (texts.language == language) return texts;
  }
  return PAY_TEXTS[1];
}

// A field of the invoice: absent and null give `fallback`; other empty values stand.
json field(const json& invoice, const char* key, json fallback = nullptr) {
  if (!invoice.is_object()) return fallback;
  const auto it = invoice.find(key);
  return it == invoice.end() || it->is_null() ? fallback : *it;
}

// Removes the four ASCII blanks anywhere in the value, not just at its ends; a no-break space
// stays.
std::string without_blanks(std::string value) {
  std::erase_if(value, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return value;
}

}  // namespace

// Fills every occurrence of each mark, one name after another; marks without a value are left as
// they stand. Since the pairs run in turn over the whole text, a later name's mark inside an
// earlier value is filled too.
std::string fill_placeholders(std::string text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search resumes after the inserted value, so a value that contains its own mark cannot
    // loop for ever.
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Builds the object that pay_instructions reads, so the keys of both must agree. The total is
// worked out from the invoice's figures, and no `outstanding` is given, so there the debt comes
// from the total less `paid`.
json pay_fields(const models::Invoice& invoice) {
  return {{"full_invoice_number", invoice.full_invoice_number()},
          {"invoice_series", invoice.invoice_series},
          {"invoice_number", invoice.invoice_number},
          {"total_amount", models::invoice_figures(invoice).total.to_double()},
          {"prepaid_amount", invoice.prepaid_amount},
          {"banking", invoice.banking.to_dict()},
          {"payment_type", invoice.payment_type},
          {"pay_link", invoice.pay_link},
          {"pay_debit", invoice.pay_debit},
          {"issuer", invoice.issuer.to_dict()}};
}

json pay_instructions(const json& invoice, const json& paid) {
  std::string number = field_text(invoice, "full_invoice_number");
  // The reference is computed from this text, so a missing full number is joined from its parts:
  // "A" and "12" give "A-12", and without a series just "12".
  if (number.empty()) {
    const std::string series = field_text(invoice, "invoice_series");
    const std::string plain = field_text(invoice, "invoice_number");
    number = series.empty() ? plain : series + "-" + plain;
  }
  const std::string reference = utils::invoice_payment_reference(number);
  const double prepaid = utils::round2(amount_or_zero(field(invoice, "prepaid_amount")));
  const json outstanding = field(invoice, "outstanding");
  // A given `outstanding` replaces total less `paid`, and `paid` is then ignored. The test is for
  // null, so an outstanding of 0 stands and means nothing is owed. The prepaid amount is taken off
  // in both cases.
  const double owed = outstanding.is_null()
                          ? utils::round2(amount_or_zero(field(invoice, "total_amount"))) -
                                utils::round2(amount_or_zero(paid))
                          : utils::round2(amount_or_zero(outstanding));
  double due = owed - prepaid;
  // An overpaid invoice owes nothing rather than a negative amount.
  if (due < 0) due = 0.0;
  // Rounded again because subtracting doubles can leave a residue: 0.3 - 0.1 gives
  // 0.19999999999999998.
  due = utils::round2(due);

  const json banking = field(invoice, "banking", json::object());
  // Anything but an object counts as no bank details.
  const json bank = banking.is_object() ? banking : json::object();
  const std::string iban = utils::upper(without_blanks(field_text(bank, "iban")));
  const std::string bank_name = field_text(bank, "bank_name");
  std::string payment_type = field_text(invoice, "payment_type");
  if (payment_type.empty()) payment_type = "01";
  // A bank name without an IBAN is enough here; the text then leaves out its IBAN line but still
  // gives the reference.
  bool show_bank = std::find(BANK_PAYMENT_TYPES.begin(), BANK_PAYMENT_TYPES.end(), payment_type) !=
                       BANK_PAYMENT_TYPES.end() &&
                   (!iban.empty() || !bank_name.empty());

  // A link made for 100.00 is dropped once 40.00 has been paid, as 60.00 is due and the customer
  // would pay too much.
  std::string link_url;
  double link_amount = 0.0;
  const json link = field(invoice, "pay_link");
  if (link.is_object()) {
    link_url = field_text(link, "url");
    link_amount = utils::round2(amount_or_zero(field(link, "amount")));
  }
  // A link is offered only while it charges what is owed.
  if (!link_url.empty() && std::abs(link_amount - due) > COLLECTION_EPS) link_url.clear();
  json debit = json::object();
  const json planned = field(invoice, "pay_debit");
  // An empty object counts as no planned debit.
  if (planned.is_object() && !planned.empty()) {
    debit = {{"last4", field_text(planned, "last4")},
             {"mandate_ref", field_text(planned, "mandate_ref")}};
    // The debit collects the amount by itself, so a transfer or an online payment beside it could
    // pay the invoice twice.
    show_bank = false;
    link_url.clear();
  }
  // The bank fields are filled even when `show_bank` is false, so a caller must test that flag
  // before showing them. `link_amount` is 0 whenever the link was dropped.
  return {{"reference", reference},
          {"reference_formatted", utils::format_reference(reference)},
          {"show_bank", show_bank},
          {"iban", iban},
          {"iban_formatted", iban.empty() ? "" : utils::format_iban(iban)},
          {"bank_name", bank_name},
          {"swift", field_text(bank, "swift")},
          {"amount_due", due},
          {"prepaid", prepaid},
          {"link_url", link_url},
          {"link_amount", link_url.empty() ? 0.0 : link_amount},
          {"payment_type", payment_type},
          {"debit", debit}};
}

// Returns an empty text when nothing worth collecting is due or there is no way of paying to show,
// so callers need no test of their own before adding it.
std::string pay_instructions_text(const json& invoice, std::string_view language,
                                  const json& paid) {
  const json info = pay_instructions(invoice, paid);
  const double due = info["amount_due"].get<double>();
  if (due <= COLLECTION_EPS) return "";
  const PayTexts& texts = texts_for(language);
  // The currency follows the issuer, not the language of the text.
  const std::string amount =
      doc_locale::money(due, doc_locale::locale_for(field(invoice, "issuer")).currency);
  const json& debit = info["debit"];
  // Must come before the test for bank and link, which a debit has switched off and which would
  // end with an empty text. The object has its keys even when their texts are empty, so a debit
  // without known digits still gets here and shows dots instead.
  if (!debit.empty()) {
    std::string last4 = debit["last4"].get<std::string>();
    if (last4.empty()) last4 = "····";
    return fill_placeholders(std::string(texts.debit), {{"amount", amount}, {"last4", last4}});
  }
  const bool show_bank = info["show_bank"].get<bool>();
  const std::string link_url = info["link_url"].get<std::string>();
  if (!show_bank && link_url.empty()) return "";
  std::string out = fill_placeholders(std::string(texts.amount), {{"amount", amount}});
  if (show_bank && !info["iban"].get<std::string>().empty()) {
    out += "\nIBAN: " + info["iban_formatted"].get<std::string>();
  }
  // The reference is given with a link alone as well, not just with bank details.
  out += "\n" + fill_placeholders(std::string(texts.reference),
                                  {{"ref", info["reference_formatted"].get<std::string>()}});
  if (!link_url.empty())
    out += "\n" + fill_placeholders(std::string(texts.link), {{"url", link_url}});
  return out;
}

}  // namespace qv::services
