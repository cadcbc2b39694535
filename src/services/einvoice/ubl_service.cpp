// The UBL document of one invoice: checks, identifiers, totals, the conformance level and the
// elements from the root to the last line in schema order.
#include "services/einvoice/ubl_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "services/einvoice/ubl_service_lines.h"
#include "services/einvoice/ubl_service_parties.h"
#include "services/einvoice/ubl_service_payment.h"
#include "services/einvoice/ubl_service_vocabulary.h"
#include "utils/money.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"

namespace qv::services::ubl_service {

namespace {

// Categories whose lines need the seller's VAT identifier in EN 16931 (BR-S-02, BR-Z-02,
// BR-E-02, BR-AE-02, BR-IC-02, BR-G-02).
constexpr std::string_view SELLER_VAT_CATEGORIES[] = {"S", "Z", "E", "AE", "K", "G"};

// Peppol's corrected-invoice type code is allowed only between two German parties (P0112).
constexpr std::string_view CORRECTED_INVOICE = "384";

// Amounts shared by the level decision and by the writers, so what is judged is what is written.
// The equivalence surcharge is kept apart from the VAT because each goes into its own TaxTotal.
struct Totals {
  Decimal line_total;
  Decimal vat_total;
  Decimal re_total;
  Decimal irpf_rate;
  Decimal irpf;
  Decimal tax_inclusive;
  Decimal prepaid;
  Decimal payable;
};

Totals totals_of(const models::Invoice& invoice, const models::InvoiceFigures& figures) {
  Totals t;
  t.line_total = figures.subtotal;
  t.vat_total = figures.total_vat;
  t.re_total = figures.total_recargo;
  t.irpf_rate = invoice.irpf_applies() ? dec(invoice.irpf_rate) : Decimal(0);
  t.irpf = figures.irpf;
  t.tax_inclusive = figures.importe_total;
  // Rounded before the subtraction so that the amounts printed add up: with a total of 121.00 and
  // 21.004 prepaid, 21.00 is written and 100.00 is payable.
  t.prepaid = utils::round_cents(dec(invoice.prepaid_amount));
  // Zero or negative when the prepayment covers the total; en16931_holds then asks for no due
  // date.
  t.payable = figures.total - t.prepaid;
  return t;
}

// What the level decision reads, beyond the totals.
struct LevelFacts {
  std::set<std::string> categories;
  // A surcharge row puts its own TaxTotal in the document, even when its amount rounds to 0.00.
  bool surcharge_rows = false;
  // True when "O" is the only category, which is the one way EN 16931 accepts it.
  bool not_subject_only = false;
  // Kept even when the document hides it, unlike seller_vat_shown, which is blank on an invoice
  // with nothing but "O" lines.
  std::string buyer_vat;
  std::string seller_vat_shown;
  std::string seller_legal;
  std::string seller_country;
  std::string buyer_country;
  std::optional<Endpoint> seller_endpoint;
  std::optional<Endpoint> buyer_endpoint;
  bool debit_without_mandate = false;
  bool has_due_date = false;
  std::string type_code;
  std::string number;
};

// Withholding of either sign, a surcharge row, and the category mixes EN 16931 rejects. A
// negative withholding counts too: without it the totals could not add up (BR-CO-16).
bool ubl_only(const Totals& t, const LevelFacts& f) {
  if (!t.irpf.is_zero()) return true;
  if (f.surcharge_rows) return true;
  if (f.categories.contains("O") && !f.not_subject_only) return true;
  return (f.categories.contains("K") || f.categories.contains("AE")) && f.buyer_vat.empty();
}

// The fatal EN 16931 rules the document could still break: an invoice number (BR-02), a seller
// VAT identifier for lines that need one, an identifier of the seller at all (BR-CO-26), a due
// date for a positive amount due (BR-CO-25).
bool en16931_holds(const Totals& t, const LevelFacts& f) {
  if (f.number.empty()) return false;
  // One line in such a category is enough to require the identifier. With only "O" lines the VAT
  // identifier is blank, so the seller's legal identifier must satisfy the next check.
  const bool needs_seller_vat =
      std::any_of(std::begin(SELLER_VAT_CATEGORIES), std::end(SELLER_VAT_CATEGORIES),
                  [&](std::string_view c) { return f.categories.contains(std::string(c)); });
  if (needs_seller_vat && f.seller_vat_shown.empty()) return false;
  if (f.seller_vat_shown.empty() && f.seller_legal.empty()) return false;
  return !(t.payable > Decimal(0) && !f.has_due_date);
}

// Peppol takes only its own address schemes ("EM" is not one, CL008).
bool peppol_scheme(const std::optional<Endpoint>& endpoint) {
  return endpoint && endpoint->scheme != EMAIL_EAS;
}

// Picks the strictest level the facts support and falls back instead of failing. A corrected
// invoice from a Spanish seller to a German buyer, fine otherwise, gets EN 16931, because type 384
// bars it from Peppol. Any invoice that breaks an EN 16931 rule is still written, as plain UBL
// 2.1.
std::string_view level(const Totals& t, const LevelFacts& f) {
  if (ubl_only(t, f) || !en16931_holds(t, f)) return PROFILE_UBL21;
  const bool german_pair = f.seller_country == "DE" && f.buyer_country == "DE";
  if (peppol_scheme(f.seller_endpoint) && peppol_scheme(f.buyer_endpoint) &&
      !f.debit_without_mandate && (f.type_code != CORRECTED_INVOICE || german_pair)) {
    return PROFILE_PEPPOL;
  }
  return PROFILE_EN16931;
}

// Elements follow the UBL sequence, so new ones must be inserted at their schema position. The
// three levels identify themselves differently: plain UBL by its version, the others by a
// customization ID, with ProfileID for Peppol alone.
void header(XmlElement& root, std::string_view profile, const models::Invoice& invoice,
            const std::string& type_code, std::string_view buyer_reference) {
  if (profile == PROFILE_UBL21) cbc(root, "UBLVersionID", "2.1");
  if (profile == PROFILE_PEPPOL) cbc(root, "CustomizationID", std::string(PEPPOL_CUSTOMIZATION));
  if (profile == PROFILE_EN16931) cbc(root, "CustomizationID", std::string(EN16931_CUSTOMIZATION));
  if (profile == PROFILE_PEPPOL) cbc(root, "ProfileID", std::string(PEPPOL_PROFILE));
  const std::string number = invoice.full_invoice_number();
  cbc(root, "ID", number);
  cbc(root, "IssueDate", iso(invoice.issue_date));
  if (invoice.due_date) cbc(root, "DueDate", iso(invoice.due_date));
  cbc(root, "InvoiceTypeCode", type_code);
  std::string note = utils::strip(invoice.description);
  if (!note.empty()) cbc(root, "Note", std::move(note));
  cbc(root, "DocumentCurrencyCode", currency());
  std::string reference = utils::strip(buyer_reference);
  // Peppol demands a buyer reference or an order reference, so the invoice number stands in when
  // the caller gives none or only blanks.
  cbc(root, "BuyerReference", reference.empty() ? number : reference);
  for (const models::InvoiceReference& linked : invoice.linked_invoices()) {
    XmlElement& document = cac(cac(root, "BillingReference"), "InvoiceDocumentReference");
    cbc(document, "ID", linked.number);
    cbc(document, "IssueDate", linked.date);
  }
}

// One subtotal per VAT group under a single TaxTotal. Percent is skipped for a group without a
// rate, and the exemption texts come from the group's one item, which speaks for the whole group.
void vat_total(XmlElement& root, const Totals& t, const std::vector<VatGroup>& groups) {
  XmlElement& total = cac(root, "TaxTotal");
  amount(total, "TaxAmount", t.vat_total);
  for (const VatGroup& group : groups) {
    XmlElement& subtotal = cac(total, "TaxSubtotal");
    amount(subtotal, "TaxableAmount", group.base);
    amount(subtotal, "TaxAmount", group.tax);
    XmlElement& tax = cac(subtotal, "TaxCategory");
    cbc(tax, "ID", group.category);
    if (group.percent) cbc(tax, "Percent", plain(*group.percent));
    const TaxCategory texts = category(*group.item);
    if (!texts.reason_code.empty()) cbc(tax, "TaxExemptionReasonCode", texts.reason_code);
    if (!texts.reason.empty()) cbc(tax, "TaxExemptionReason", texts.reason);
    tax_scheme(tax);
  }
}

// A second TaxTotal, with scheme "RE" to set it apart from VAT. It appears only in plain UBL
// documents, since surcharge rows make ubl_only true.
void surcharge_total(XmlElement& root, const Totals& t,
                     const std::vector<SurchargeGroup>& recargo) {
  XmlElement& total = cac(root, "TaxTotal");
  amount(total, "TaxAmount", t.re_total);
  for (const SurchargeGroup& group : recargo) {
    XmlElement& subtotal = cac(total, "TaxSubtotal");
    amount(subtotal, "TaxableAmount", group.base);
    amount(subtotal, "TaxAmount", group.tax);
    XmlElement& tax = cac(subtotal, "TaxCategory");
    cbc(tax, "ID", "S");
    cbc(tax, "Name", "Recargo de equivalencia");
    cbc(tax, "Percent", plain(group.rate));
    tax_scheme(tax, "RE");
  }
}

// The base is the sum of the lines before VAT. Called only for a non-zero withholding, which also
// forces the plain UBL level.
void withholding_total(XmlElement& root, const Totals& t) {
  XmlElement& total = cac(root, "WithholdingTaxTotal");
  amount(total, "TaxAmount", t.irpf);
  XmlElement& subtotal = cac(total, "TaxSubtotal");
  amount(subtotal, "TaxableAmount", t.line_total);
  amount(subtotal, "TaxAmount", t.irpf);
  XmlElement& tax = cac(subtotal, "TaxCategory");
  cbc(tax, "Name", "Retención IRPF");
  cbc(tax, "Percent", plain(t.irpf_rate));
  tax_scheme(tax, "IRPF");
}

void monetary_total(XmlElement& root, const Totals& t) {
  XmlElement& total = cac(root, "LegalMonetaryTotal");
  amount(total, "LineExtensionAmount", t.line_total);
  // Equal to the line sum because no allowances or charges are written at document level; adding
  // one would require this amount to change with it.
  amount(total, "TaxExclusiveAmount", t.line_total);
  amount(total, "TaxInclusiveAmount", t.tax_inclusive);
  if (t.prepaid > Decimal(0)) amount(total, "PrepaidAmount", t.prepaid);
  amount(total, "PayableAmount", t.payable);
}

// Works in two stages: first gather all facts and settle the level, then write. The level cannot
// be decided on the way, because the header that opens the document already depends on the lines,
// totals, endpoints and mandate.
UblDocument build_body(const models::Invoice& invoice, std::string_view buyer_reference) {
  if (invoice.items.empty()) throw UblError("The invoice has no lines");
  const models::Issuer& issuer = invoice.issuer;
  if (issuer.name.empty() || issuer.nif.empty()) throw UblError("The invoice has no issuer");

  const PartyRecord seller = party_record(issuer);
  LevelFacts f;
  f.seller_country = party_country(seller);
  const SellerIds seller_id = seller_ids(seller, f.seller_country);
  f.seller_legal = seller_id.legal;

  const bool anonymous = utils::strip(invoice.recipient.name).empty();
  const PartyRecord buyer =
      anonymous ? consumer(issuer.country_code) : party_record(invoice.recipient);
  const std::string buyer_name = anonymous ? std::string(CONSUMER_NAME) : invoice.recipient.name;
  f.buyer_country = party_country(buyer);
  if (has_vat_id(buyer)) f.buyer_vat = vat_id(buyer.nif, f.buyer_country);
  // The tax ID is passed on as another kind of identifier only when it does not already serve as a
  // VAT identifier, so it is not given twice.
  const std::string buyer_other_id =
      f.buyer_vat.empty() ? utils::public_tax_id(buyer.nif) : std::string();

  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const std::vector<Line> lines = build_lines(invoice, figures);
  const std::vector<VatGroup> groups = breakdown(lines, figures);
  const std::vector<SurchargeGroup> surcharges = recargo(lines, figures);
  for (const VatGroup& group : groups) f.categories.insert(group.category);
  f.surcharge_rows = !surcharges.empty();
  f.not_subject_only = f.categories == std::set<std::string>{"O"};
  const Totals t = totals_of(invoice, figures);

  // EN 16931 forbids VAT identifiers of seller and buyer on an invoice outside the scope of VAT,
  // so they are blanked for the document. The endpoints below still get the real identifiers, as
  // an electronic address remains allowed.
  f.seller_vat_shown = f.not_subject_only ? "" : seller_id.vat;
  const std::string buyer_vat_shown = f.not_subject_only ? "" : f.buyer_vat;
  f.seller_endpoint = endpoint(seller, seller_id.vat, f.seller_country);
  f.buyer_endpoint = endpoint(buyer, f.buyer_vat, f.buyer_country);
  f.debit_without_mandate = invoice.payment_type == "04" && mandate(invoice).empty();
  f.has_due_date = invoice.due_date.has_value();
  f.number = invoice.full_invoice_number();
  // Types beginning with "R" are corrections and become 384, the rest 380. This must be set before
  // level reads it.
  f.type_code = invoice.invoice_type.starts_with("R") ? CORRECTED_INVOICE : "380";
  const std::string_view profile = level(t, f);

  XmlElement root("Invoice");
  root.attributes = {{"xmlns", std::string(NS_INVOICE)},
                     {"xmlns:cac", std::string(NS_CAC)},
                     {"xmlns:cbc", std::string(NS_CBC)}};
  header(root, profile, invoice, f.type_code, buyer_reference);
  party(root, "AccountingSupplierParty", seller, issuer.name, f.seller_country, f.seller_vat_shown,
        f.seller_endpoint, "", seller_id.legal);
  party(root, "AccountingCustomerParty", buyer, buyer_name, f.buyer_country, buyer_vat_shown,
        f.buyer_endpoint, buyer_other_id);
  // An intra-Community supply must state a delivery date and the country delivered to; the issue
  // date and the buyer's country fill them.
  if (f.categories.contains("K")) {
    XmlElement& delivery = cac(root, "Delivery");
    cbc(delivery, "ActualDeliveryDate", iso(invoice.issue_date));
    XmlElement& address = cac(cac(delivery, "DeliveryLocation"), "Address");
    cbc(cac(address, "Country"), "IdentificationCode", f.buyer_country);
  }
  payment_means(root, invoice);
  vat_total(root, t, groups);
  // These two conditions mirror the tests in ubl_only. If they drifted apart, a document could
  // claim EN 16931 while carrying a block that level did not count.
  if (!surcharges.empty()) surcharge_total(root, t, surcharges);
  if (!t.irpf.is_zero()) withholding_total(root, t);
  monetary_total(root, t);
  int index = 0;
  for (const Line& line : lines) invoice_line(root, ++index, line);

  utils::XmlWriteOptions options;
  options.encoding = "UTF-8";
  return {utils::write_xml(root, options), std::string(profile)};
}

}  // namespace

UblDocument build_ubl(const models::Invoice& invoice, std::string_view buyer_reference) {
  // The scope must stay a named local: it keeps the issuer's locale in force while the document is
  // built, for helpers such as currency() that are not passed the invoice. As an unnamed temporary
  // it would end before build_body runs.
  auto scope = doc_locale::using_(invoice.issuer);
  return build_body(invoice, buyer_reference);
}

json UblFileResult::to_dict() const {
  return {{"path", path}, {"signature_path", signature_path}, {"profile", profile}};
}

json UblZipResult::to_dict() const {
  // Started as an empty array, and the counts as an empty object, because a default JSON value
  // would come out as null when nothing was skipped or counted.
  json skipped_list = json::array();
  for (const SkippedInvoice& entry : skipped) {
    skipped_list.push_back({{"invoice", entry.invoice}, {"error", entry.error}});
  }
  json counts = json::object();
  // Keyed by profile, so a profile listed twice would keep only its last count.
  for (const ProfileCount& entry : profiles) counts[entry.profile] = entry.count;
  return {{"path", path}, {"invoices", invoices}, {"skipped", skipped_list}, {"profiles", counts}};
}

}  // namespace qv::services::ubl_service
