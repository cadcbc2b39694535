/*
 * Maps one Cross Industry Invoice tree onto a ParsedInvoice. parse checks the root, reads the
 * document header, then follows the trade transaction into its agreement, delivery, settlement and
 * lines. The lookups accept a null element, so a missing section leaves fields empty or zero,
 * while an amount that is present but unreadable throws ImportFailure out of parse. Currencies and
 * taxes must be read before the totals that use them, and check_arithmetic comes last because it
 * compares the finished fields.
 */
#include "services/received/spending_import_cii.h"

#include <algorithm>
#include <array>
#include <utility>

#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services::spending_import::cii {
namespace {

// Compared as text with TypeCode; a code in neither constant leaves doc_type at the value
// ParsedInvoice starts with.
constexpr std::array<std::string_view, 3> CREDIT_CODES = {"381", "396", "532"};
constexpr std::string_view CORRECTIVE_CODE = "384";

// Guideline markers, the more specific first: BASIC, EXTENDED and XRechnung identifiers also
// hold "en16931", and "basic" is part of "basicwl".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PROFILES = {{
    {"xrechnung", "xrechnung"},
    {"minimum", "factur-x:minimum"},
    {"basicwl", "factur-x:basic-wl"},
    {"basic", "factur-x:basic"},
    {"extended", "factur-x:extended"},
    {"en16931", "factur-x:en16931"},
}};

// The first marker in table order found anywhere in the lower-cased identifier wins, so one
// holding both "en16931" and "extended" gives "factur-x:extended". An empty or unknown guideline
// gives "cii".
std::string profile_of(std::string_view guideline) {
  const std::string lowered = utils::lower(guideline);
  for (const auto& [marker, name] : PROFILES) {
    if (lowered.find(marker) != std::string::npos) return std::string(name);
  }
  return "cii";
}

// The date's format attribute is not consulted; iso_date goes by the shape of the text, so
// "20240315" becomes "2024-03-15" and an unrecognised "202403" comes back unchanged.
std::string date_at(Element el, Names names) {
  return iso_date(text(child(child(el, names), {"DateTimeString"})));
}

// A missing party gives an empty Party and no failure; for the supplier, check_arithmetic then
// warns "no_supplier".
Party party_of(Element node) {
  Party party;
  if (node == nullptr) return party;
  const Element address = child(node, {"PostalTradeAddress"});
  const std::string country = utils::upper(text(address, {"CountryID"}));
  std::string tax_id;
  // The first non-empty registration is kept until one with scheme "VA" replaces it, so "FC" then
  // "VA" and "VA" then "FC" both end with the VA number; of several VA entries the last wins. The
  // organisation's and the party's own ID serve when no registration has a value.
  for (const Element registration : children(node, {"SpecifiedTaxRegistration"})) {
    const Element id = child(registration, {"ID"});
    const std::string value = text(id);
    const std::string scheme = utils::upper(attribute(id, "schemeID").value_or(""));
    if (!value.empty() && (tax_id.empty() || scheme == "VA")) tax_id = value;
  }
  if (tax_id.empty()) tax_id = text(node, {"SpecifiedLegalOrganization", "ID"});
  if (tax_id.empty()) tax_id = text(node, {"ID"});

  party.name = text(node, {"Name"});
  if (party.name.empty())
    party.name = text(node, {"SpecifiedLegalOrganization", "TradingBusinessName"});
  // The address country decides whether an "ES" prefix is dropped.
  party.tax_id = normalize_tax_id(tax_id, country);
  party.country = country;
  const std::string line_one = text(address, {"LineOne"});
  const std::string line_two = text(address, {"LineTwo"});
  // With one line empty the sum is the other line alone, so no stray space appears.
  party.address =
      line_one.empty() || line_two.empty() ? line_one + line_two : line_one + " " + line_two;
  party.city = text(address, {"CityName"});
  party.postal_code = text(address, {"PostcodeCode"});
  party.email = text(node, {"URIUniversalCommunication", "URIID"});
  if (party.email.empty()) {
    party.email = text(node, {"DefinedTradeContact", "EmailURIUniversalCommunication", "URIID"});
  }
  return party;
}

TaxSubtotal tax_of(Element tax) {
  TaxSubtotal row;
  row.category = utils::upper(text(tax, {"CategoryCode"}, ""));
  if (row.category.empty()) row.category = "S";
  // dec leaves the rate empty when it is absent or unreadable, whereas the amounts below throw on
  // unreadable text; check_arithmetic skips rows without a rate.
  row.rate = dec(text(tax, {"RateApplicablePercent"}), std::nullopt);
  row.base = amount(tax, {"BasisAmount"});
  row.amount = amount(tax, {"CalculatedAmount"});
  row.scheme = utils::upper(text(tax, {"TypeCode"}));
  if (row.scheme.empty()) row.scheme = "VAT";
  row.exemption_reason = text(tax, {"ExemptionReason"});
  if (row.exemption_reason.empty()) row.exemption_reason = text(tax, {"ExemptionReasonCode"});
  return row;
}

// Content that cannot be decoded adds a warning to inv, and the remaining references are still
// read.
void read_attachments(Element agreement, ParsedInvoice& inv) {
  for (const Element reference : children(agreement, {"AdditionalReferencedDocument"})) {
    const Element object = child(reference, {"AttachmentBinaryObject"});
    if (auto file = embedded_attachment(
            inv, text(object), attribute(object, "filename").value_or(""),
            text(reference, {"IssuerAssignedID"}), attribute(object, "mimeCode").value_or(""))) {
      inv.attachments.push_back(std::move(*file));
    }
  }
}

// Relies on currency, tax_currency and tax_breakdown being set already, so read_settlement has to
// call it last.
void read_totals(Element settlement, ParsedInvoice& inv) {
  for (const Element charge : children(settlement, {"SpecifiedTradeAllowanceCharge"})) {
    const Decimal value = amount(charge, {"ActualAmount"});
    if (utils::lower(text(charge, {"ChargeIndicator", "Indicator"})) == "true") {
      inv.charges += value;
    } else {
      inv.allowances += value;
    }
  }
  const Element summary = child(settlement, {"SpecifiedTradeSettlementHeaderMonetarySummation"});
  // Stays optional so that check_arithmetic can tell a missing line total from one of zero; the
  // sums read with amount cannot make that difference.
  inv.line_total = optional_amount(summary, {"LineTotalAmount"});
  inv.net_total = amount(summary, {"TaxBasisTotalAmount"});
  // The tax total can appear once per currency. With currency USD and tax currency EUR, a EUR
  // amount goes to tax_total_in_tax_currency and a USD one to tax_total, as does one without
  // currencyID. When both currencies are the same, nothing is split off.
  for (const Element total : children(summary, {"TaxTotalAmount"})) {
    const std::string currency = utils::upper(attribute(total, "currencyID").value_or(""));
    const Decimal value = amount(total);
    if (!inv.tax_currency.empty() && currency == inv.tax_currency &&
        inv.tax_currency != inv.currency) {
      inv.tax_total_in_tax_currency = value;
    } else {
      inv.tax_total += value;
    }
  }
  inv.rounding = amount(summary, {"RoundingAmount"});
  inv.grand_total = amount(summary, {"GrandTotalAmount"});
  inv.prepaid = amount(summary, {"TotalPrepaidAmount"});
  inv.payable = amount(summary, {"DuePayableAmount"});

  // The summary figures stand in when the itemised entries gave zero; adding them to itemised ones
  // would count the same allowance twice.
  if (inv.allowances.is_zero()) inv.allowances = amount(summary, {"AllowanceTotalAmount"});
  if (inv.charges.is_zero()) inv.charges = amount(summary, {"ChargeTotalAmount"});
  // A missing or zero tax total is rebuilt from the breakdown, so rows of 21.00 and 10.00 give
  // 31.00. The BR-CO-14 check then agrees by construction.
  if (inv.tax_total.is_zero() && !inv.tax_breakdown.empty()) {
    Decimal sum = ZERO;
    for (const auto& row : inv.tax_breakdown) sum += row.amount;
    inv.tax_total = sum;
  }
}

void read_settlement(Element settlement, ParsedInvoice& inv) {
  inv.currency = utils::upper(text(settlement, {"InvoiceCurrencyCode"}));
  if (inv.currency.empty()) inv.currency = "EUR";
  inv.tax_currency = utils::upper(text(settlement, {"TaxCurrencyCode"}));
  inv.corrected_number = text(settlement, {"InvoiceReferencedDocument", "IssuerAssignedID"});
  // child returns the first match, so the code, IBAN and BIC come from the same payment means when
  // the element repeats.
  const Element means = child(settlement, {"SpecifiedTradeSettlementPaymentMeans"});
  inv.payment_means = text(means, {"TypeCode"});
  inv.iban = utils::upper(
      utils::remove_spaces(text(means, {"PayeePartyCreditorFinancialAccount", "IBANID"})));
  inv.bic = text(means, {"PayeeSpecifiedCreditorFinancialInstitution", "BICID"});
  const Element terms = child(settlement, {"SpecifiedTradePaymentTerms"});
  inv.payment_terms = text(terms, {"Description"});
  inv.due_date = date_at(terms, {"DueDateDateTime"});
  for (const Element tax : children(settlement, {"ApplicableTradeTax"})) {
    inv.tax_breakdown.push_back(tax_of(tax));
  }
  read_totals(settlement, inv);
}

// An absent quantity, price or net becomes zero, and an unreadable one fails the whole invoice.
// The nets are what check_arithmetic adds up against the line total.
Line line_of(Element item) {
  const Element line_settlement = child(item, {"SpecifiedLineTradeSettlement"});
  const Element tax = child(line_settlement, {"ApplicableTradeTax"});
  Line line;
  line.description = text(item, {"SpecifiedTradeProduct", "Name"});
  line.quantity = amount(item, {"SpecifiedLineTradeDelivery", "BilledQuantity"});
  line.unit_price =
      amount(item, {"SpecifiedLineTradeAgreement", "NetPriceProductTradePrice", "ChargeAmount"});
  line.net =
      amount(line_settlement, {"SpecifiedTradeSettlementLineMonetarySummation", "LineTotalAmount"});
  line.vat_category = utils::upper(text(tax, {"CategoryCode"}));
  line.vat_rate = dec(text(tax, {"RateApplicablePercent"}), std::nullopt);
  return line;
}

}  // namespace

std::vector<ParsedInvoice> parse(Element root) {
  if (local(root) != ROOT) throw ImportFailure("unrecognised_format", local(root));
  ParsedInvoice inv;
  inv.format = "cii";
  inv.profile = profile_of(
      text(root, {"ExchangedDocumentContext", "GuidelineSpecifiedDocumentContextParameter", "ID"}));

  const Element doc = child(root, {"ExchangedDocument"});
  const std::string type_code = text(doc, {"TypeCode"});
  if (std::find(CREDIT_CODES.begin(), CREDIT_CODES.end(), type_code) != CREDIT_CODES.end()) {
    inv.doc_type = DOC_CREDIT_NOTE;
  } else if (type_code == CORRECTIVE_CODE) {
    inv.doc_type = DOC_CORRECTIVE;
  }
  inv.number = text(doc, {"ID"});
  inv.issue_date = date_at(doc, {"IssueDateTime"});
  inv.note = text(doc, {"IncludedNote", "Content"});

  const Element trade = child(root, {"SupplyChainTradeTransaction"});
  const Element agreement = child(trade, {"ApplicableHeaderTradeAgreement"});
  inv.buyer_reference = text(agreement, {"BuyerReference"});
  inv.order_reference = text(agreement, {"BuyerOrderReferencedDocument", "IssuerAssignedID"});
  inv.supplier = party_of(child(agreement, {"SellerTradeParty"}));
  inv.buyer = party_of(child(agreement, {"BuyerTradeParty"}));
  inv.tax_point_date = date_at(child(trade, {"ApplicableHeaderTradeDelivery"}),
                               {"ActualDeliverySupplyChainEvent", "OccurrenceDateTime"});
  read_settlement(child(trade, {"ApplicableHeaderTradeSettlement"}), inv);
  for (const Element item : children(trade, {"IncludedSupplyChainTradeLineItem"})) {
    inv.lines.push_back(line_of(item));
  }
  read_attachments(agreement, inv);
  check_arithmetic(inv);
  std::vector<ParsedInvoice> records;
  // Moved in, since building the vector from a braced list would copy the invoice together with
  // its attachments.
  records.push_back(std::move(inv));
  return records;
}

}  // namespace qv::services::spending_import::cii
