/*
 * Maps the tree of one UBL invoice or credit note to a single ParsedInvoice. parse rejects roots
 * not in ROOTS, fills the header, parties and payment data, then hands over to read_totals and
 * read_taxes, and adds lines and attachments before check_arithmetic is given the whole. The
 * document and tax currencies have to be set before the taxes are read, and the taxes before the
 * grand total, which may be derived from them. Where an element is empty, several fields fall back
 * to a second place or a default.
 */
#include "services/received/spending_import_ubl.h"

#include <algorithm>
#include <utility>

#include "utils/unicode_text.h"

namespace qv::services::spending_import::ubl {
namespace {

// Type codes that make a credit note of a document whose root is not CreditNote.
constexpr std::array<std::string_view, 3> CREDIT_CODES = {"381", "396", "532"};
constexpr std::string_view CORRECTIVE_CODE = "384";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string profile_of(std::string_view customization) {
  const std::string lowered = utils::lower(customization);
  // The first marker found wins, so the order matters: a customization naming both xrechnung and
  // en16931 is reported as xrechnung.
  for (const std::string_view marker : {"xrechnung", "peppol", "en16931"}) {
    if (lowered.find(marker) != std::string::npos) return std::string(marker);
  }
  return "ubl21";
}

std::string first_date(Element root, Names first, Names second) {
  std::string value = text(root, first);
  // The second path is tried only when the first is empty, not when it holds something that is no
  // date.
  if (value.empty()) value = text(root, second);
  return iso_date(value);
}

Party party_of(Element wrapper) {
  Party party;
  const Element node = child(wrapper, {"Party"});
  if (node == nullptr) return party;
  const Element address = child(node, {"PostalAddress"});
  party.country = utils::upper(text(address, {"Country", "IdentificationCode"}));
  std::string tax_id;
  for (const Element scheme : children(node, {"PartyTaxScheme"})) {
    const std::string value = text(scheme, {"CompanyID"});
    // The first non-empty id is kept unless a later one has the scheme VAT: ids A (other scheme)
    // then B (VAT) give B, and so does the reverse order. Of several VAT ids the last stays.
    if (!value.empty() &&
        (tax_id.empty() || utils::upper(text(scheme, {"TaxScheme", "ID"})) == "VAT")) {
      tax_id = value;
    }
  }
  if (tax_id.empty()) tax_id = text(node, {"PartyLegalEntity", "CompanyID"});
  if (tax_id.empty()) tax_id = text(node, {"PartyIdentification", "ID"});
  // Needs party.country, which is why the address is read first.
  party.tax_id = normalize_tax_id(tax_id, party.country);
  party.name = text(node, {"PartyLegalEntity", "RegistrationName"});
  if (party.name.empty()) party.name = text(node, {"PartyName", "Name"});
  const std::string street = text(address, {"StreetName"});
  const std::string more = text(address, {"AdditionalStreetName"});
  // With either part empty, the plain concatenation is just the other part, without a stray space.
  party.address = street.empty() || more.empty() ? street + more : street + " " + more;
  party.city = text(address, {"CityName"});
  party.postal_code = text(address, {"PostalZone"});
  party.email = text(node, {"Contact", "ElectronicMail"});
  return party;
}

TaxSubtotal subtotal_of(Element subtotal) {
  const Element category = child(subtotal, {"TaxCategory"});
  TaxSubtotal row;
  row.category = utils::upper(text(category, {"ID"}));
  if (row.category.empty()) row.category = "S";
  // Kept optional so that a missing rate differs from 0 %; the subtotal's own Percent is the
  // second choice.
  row.rate = dec(text(category, {"Percent"}), std::nullopt);
  if (!row.rate) row.rate = dec(text(subtotal, {"Percent"}), std::nullopt);
  row.base = amount(subtotal, {"TaxableAmount"});
  row.amount = amount(subtotal, {"TaxAmount"});
  row.scheme = utils::upper(text(category, {"TaxScheme", "ID"}));
  if (row.scheme.empty()) row.scheme = "VAT";
  row.exemption_reason = text(category, {"TaxExemptionReason"});
  if (row.exemption_reason.empty())
    row.exemption_reason = text(category, {"TaxExemptionReasonCode"});
  return row;
}

std::vector<Attachment> attachments_of(Element root, ParsedInvoice& inv) {
  std::vector<Attachment> found;
  for (const Element reference : children(root, {"AdditionalDocumentReference"})) {
    const Element object = child(reference, {"Attachment", "EmbeddedDocumentBinaryObject"});
    if (auto file = embedded_attachment(
            inv, text(object), attribute(object, "filename").value_or(""), text(reference, {"ID"}),
            attribute(object, "mimeCode").value_or(""))) {
      found.push_back(std::move(*file));
    }
  }
  return found;
}

void read_taxes(Element root, ParsedInvoice& inv) {
  Decimal total = ZERO;
  for (const Element tax : children(root, {"TaxTotal"})) {
    const std::string currency =
        utils::upper(attribute(child(tax, {"TaxAmount"}), "currencyID").value_or(""));
    // A total in a tax currency other than the document's restates the same tax, so it is stored
    // apart and its subtotals are skipped. With 21.00 in EUR and its equivalent in the tax
    // currency, tax_total stays 21.00 instead of mixing the two.
    if (!inv.tax_currency.empty() && inv.tax_currency == currency &&
        inv.tax_currency != inv.currency) {
      inv.tax_total_in_tax_currency = amount(tax, {"TaxAmount"});
      continue;
    }
    total += amount(tax, {"TaxAmount"});
    for (const Element subtotal : children(tax, {"TaxSubtotal"})) {
      inv.tax_breakdown.push_back(subtotal_of(subtotal));
    }
  }
  inv.tax_total = total;
  if (const Element withholding = child(root, {"WithholdingTaxTotal"})) {
    inv.withholding = amount(withholding, {"TaxAmount"});
    inv.withholding_rate =
        dec(text(withholding, {"TaxSubtotal", "TaxCategory", "Percent"}), std::nullopt);
  }
}

void read_totals(Element root, ParsedInvoice& inv) {
  for (const Element charge : children(root, {"AllowanceCharge"})) {
    const Decimal value = amount(charge, {"Amount"});
    if (utils::lower(text(charge, {"ChargeIndicator"})) == "true") {
      inv.charges += value;
    } else {
      inv.allowances += value;
    }
  }
  // Has to come before the grand total fallback at the end, which adds inv.tax_total.
  read_taxes(root, inv);
  const Element totals = child(root, {"LegalMonetaryTotal"});
  inv.line_total = optional_amount(totals, {"LineExtensionAmount"});
  inv.net_total = amount(totals, {"TaxExclusiveAmount"});
  inv.grand_total = amount(totals, {"TaxInclusiveAmount"});
  inv.prepaid = amount(totals, {"PrepaidAmount"});
  inv.rounding = amount(totals, {"PayableRoundingAmount"});
  inv.payable = amount(totals, {"PayableAmount"});
  // The sums of the single entries take precedence; the declared totals serve only where those
  // sums are zero.
  if (inv.allowances.is_zero()) inv.allowances = amount(totals, {"AllowanceTotalAmount"});
  if (inv.charges.is_zero()) inv.charges = amount(totals, {"ChargeTotalAmount"});
  // A zero net total is rebuilt from the line total: 100 - 10 of allowances + 5 of charges = 95.
  // line_total is optional, so this happens only when it was read; the allowances and charges must
  // be final by now.
  if (inv.net_total.is_zero() && inv.line_total) {
    inv.net_total = *inv.line_total - inv.allowances + inv.charges;
  }
  // Continuing that example with 19.95 of tax, a zero grand total becomes 114.95.
  if (inv.grand_total.is_zero()) inv.grand_total = inv.net_total + inv.tax_total;
}

// The caller passes the quantity element's name, as it differs between invoices and credit notes.
Line line_of(Element node, std::string_view quantity) {
  const Element item = child(node, {"Item"});
  const Element category = child(item, {"ClassifiedTaxCategory"});
  Line line;
  line.description = text(item, {"Name"});
  if (line.description.empty()) line.description = text(item, {"Description"});
  line.quantity = amount(node, {quantity});
  line.unit_price = amount(node, {"Price", "PriceAmount"});
  line.net = amount(node, {"LineExtensionAmount"});
  line.vat_category = utils::upper(text(category, {"ID"}));
  line.vat_rate = dec(text(category, {"Percent"}), std::nullopt);
  return line;
}

}  // namespace

std::vector<ParsedInvoice> parse(Element root) {
  const std::string name = local(root);
  if (!listed(ROOTS, name)) throw ImportFailure("unrecognised_format", name);
  const bool credit_root = name == "CreditNote";
  ParsedInvoice inv;
  inv.format = "ubl";
  inv.profile = profile_of(text(root, {"CustomizationID"}));

  std::string type_code = text(root, {"InvoiceTypeCode"});
  if (type_code.empty()) type_code = text(root, {"CreditNoteTypeCode"});
  // The root name outranks the type code: a CreditNote is a credit note whatever code it holds,
  // and the corrective code counts only for other roots.
  if (credit_root || listed(CREDIT_CODES, type_code)) {
    inv.doc_type = DOC_CREDIT_NOTE;
  } else if (type_code == CORRECTIVE_CODE) {
    inv.doc_type = DOC_CORRECTIVE;
  }
  inv.number = text(root, {"ID"});
  inv.issue_date = iso_date(text(root, {"IssueDate"}));
  inv.due_date = first_date(root, {"DueDate"}, {"PaymentMeans", "PaymentDueDate"});
  inv.tax_point_date = first_date(root, {"TaxPointDate"}, {"Delivery", "ActualDeliveryDate"});
  inv.note = text(root, {"Note"});
  inv.currency = utils::upper(text(root, {"DocumentCurrencyCode"}));
  if (inv.currency.empty()) inv.currency = "EUR";
  inv.tax_currency = utils::upper(text(root, {"TaxCurrencyCode"}));
  inv.buyer_reference = text(root, {"BuyerReference"});
  inv.order_reference = text(root, {"OrderReference", "ID"});
  for (const Element reference : children(root, {"BillingReference"})) {
    std::string number = text(reference, {"InvoiceDocumentReference", "ID"});
    if (number.empty()) number = text(reference, {"CreditNoteDocumentReference", "ID"});
    // Only the first reference with a number is kept; later ones are ignored.
    if (!number.empty()) {
      inv.corrected_number = std::move(number);
      break;
    }
  }
  inv.supplier = party_of(child(root, {"AccountingSupplierParty"}));
  inv.buyer = party_of(child(root, {"AccountingCustomerParty"}));

  const Element means = child(root, {"PaymentMeans"});
  inv.payment_means = text(means, {"PaymentMeansCode"});
  // Spaces go because an IBAN is often printed in groups of four.
  inv.iban = utils::upper(utils::remove_spaces(text(means, {"PayeeFinancialAccount", "ID"})));
  inv.bic = text(means, {"PayeeFinancialAccount", "FinancialInstitutionBranch", "ID"});
  inv.payment_terms = text(root, {"PaymentTerms", "Note"});

  read_totals(root, inv);
  const std::string_view line_name = credit_root ? "CreditNoteLine" : "InvoiceLine";
  const std::string_view quantity = credit_root ? "CreditedQuantity" : "InvoicedQuantity";
  for (const Element node : children(root, {line_name}))
    inv.lines.push_back(line_of(node, quantity));
  inv.attachments = attachments_of(root, inv);
  check_arithmetic(inv);
  std::vector<ParsedInvoice> records;
  // The result is always one record; inv is moved from and must not be used after this.
  records.push_back(std::move(inv));
  return records;
}

}  // namespace qv::services::spending_import::ubl
