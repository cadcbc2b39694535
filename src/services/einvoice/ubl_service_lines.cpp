/*
 * Turns an invoice's items and computed figures into the line, VAT and surcharge parts of the UBL
 * document. build_lines pairs items with figures by position; breakdown and recargo then sum the
 * figures' rate rows, taking a row's tax category from its first line, and invoice_line writes one
 * prepared line as XML. build_lines therefore comes first, and all three calculations need the
 * same figures. Lines and VAT groups point into the invoice's items, so the invoice must outlive
 * them unchanged.
 */
#include "services/einvoice/ubl_service_lines.h"

#include <algorithm>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services::ubl_service {

namespace {

constexpr std::size_t ITEM_NAME_LENGTH = 200;

// The line breaks of Python's str.splitlines.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The description trimmed, "-" when blank; its first line, at most 200 characters.
std::string item_name(const std::string& description) {
  std::string text = utils::strip(description);
  if (text.empty()) return "-";
  std::size_t end = text.size();
  std::size_t count = 0;
  // Counts code points but cuts at a byte offset, so a multi-byte character is never split: of 201
  // "ñ" the last one stops the scan at byte 400 and 200 remain. Without a stop, `end` keeps the
  // full size.
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t, int32_t c) {
    if (is_line_break(static_cast<char32_t>(c)) || count == ITEM_NAME_LENGTH) {
      end = begin;
      return false;
    }
    ++count;
    return true;
  });
  return text.substr(0, end);
}

// Equal when both are none or both hold the same number.
bool same_percent(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  // Once both sides agree on having a value, testing `a` alone makes both dereferences valid.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

void tax_scheme(XmlElement& parent, std::string_view scheme) {
  cbc(cac(parent, "TaxScheme"), "ID", std::string(scheme));
}

TaxCategory category(const models::InvoiceItem& item) {
  const std::string code = utils::upper(item.operation_type.empty() ? "S1" : item.operation_type);
  // A row in the exemption table wins over the item's own vat_rate: the percent becomes 0, or none
  // for "O".
  if (const Exemption* row = exemption_for(code)) {
    std::optional<Decimal> percent;
    if (row->category != "O") percent = Decimal(0);
    return {std::string(row->category), percent, std::string(row->reason_code),
            std::string(row->reason)};
  }
  // An operation type without an exemption row is decided by the rate: 21 gives "S" with 21, and 0
  // gives "Z" with 0.
  const Decimal rate = dec(item.vat_rate);
  return {rate > Decimal(0) ? "S" : "Z", rate, "", ""};
}

std::vector<Line> build_lines(const models::Invoice& invoice,
                              const models::InvoiceFigures& figures) {
  std::vector<Line> lines;
  lines.reserve(invoice.items.size());
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    const models::InvoiceItem& item = invoice.items[i];
    const models::LineFigures& amounts = figures.lines[i];
    Decimal quantity = dec(item.quantity);
    Decimal price = dec(item.unit_price);
    // EN 16931 forbids a negative item price, so the sign moves to the quantity: 2 at -50 becomes
    // -2 at 50, still -100. The amounts from the figures already carry their sign and stay as they
    // are.
    if (price < Decimal(0)) {
      // Subtracting from zero keeps a zero quantity positive.
      quantity = Decimal(0) - quantity;
      price = Decimal(0) - price;
    }
    TaxCategory tax = category(item);
    lines.push_back({&item, quantity, price, amounts.gross, amounts.discount, amounts.net,
                     std::move(tax.category), tax.percent});
  }
  return lines;
}

std::vector<VatGroup> breakdown(const std::vector<Line>& lines,
                                const models::InvoiceFigures& figures) {
  std::vector<VatGroup> groups;
  for (const models::RateRow& row : figures.rows) {
    // A row's lines share its operation type and rates, so its first line's category is its own.
    const Line& line = lines[row.lines.front()];
    auto group = std::find_if(groups.begin(), groups.end(), [&](const VatGroup& g) {
      return g.category == line.category && same_percent(g.percent, line.percent);
    });
    if (group == groups.end()) {
      // The push may reallocate the vector, so the iterator is taken again after it.
      groups.push_back({line.category, line.percent, Decimal(0), Decimal(0), line.item});
      group = std::prev(groups.end());
    }
    // Rows that differ only in surcharge rate meet here: bases 100 and 50 at 21 with VAT 21.00 and
    // 10.50 give 150 and 31.50. The tax is the sum of the rows' VAT, not recomputed from the
    // summed base.
    group->base += row.base;
    group->tax += row.vat;  // zero outside S1, so outside category S
  }
  return groups;
}

std::vector<SurchargeGroup> recargo(const std::vector<Line>& lines,
                                    const models::InvoiceFigures& figures) {
  std::vector<SurchargeGroup> groups;
  for (const models::RateRow& row : figures.rows) {
    const Line& line = lines[row.lines.front()];
    const Decimal rate = dec(row.surcharge_rate);
    // Rows without a surcharge open no group, so an invoice with none returns an empty list.
    if (rate.is_zero() || line.category != "S") continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const SurchargeGroup& g) { return g.rate == rate; });
    if (group == groups.end()) {
      groups.push_back({rate, Decimal(0), Decimal(0)});
      group = std::prev(groups.end());
    }
    group->base += row.base;
    group->tax += row.surcharge;
  }
  return groups;
}

void invoice_line(XmlElement& root, int index, const Line& line) {
  // Children are added in the sequence the UBL schema prescribes for InvoiceLine; reordering these
  // calls would make the document invalid.
  XmlElement& element = cac(root, "InvoiceLine");
  cbc(element, "ID", std::to_string(index));
  cbc(element, "InvoicedQuantity", plain(line.quantity), {{"unitCode", "C62"}});
  amount(element, "LineExtensionAmount", line.net);
  if (!line.allowance.is_zero()) {
    XmlElement& charge = cac(element, "AllowanceCharge");
    // "false" marks a deduction; "true" would make the same element a surcharge on the line.
    cbc(charge, "ChargeIndicator", "false");
    cbc(charge, "AllowanceChargeReasonCode", "95");
    cbc(charge, "AllowanceChargeReason", "Descuento");
    cbc(charge, "MultiplierFactorNumeric", plain(dec(line.item->discount)));
    amount(charge, "Amount", line.allowance);
    amount(charge, "BaseAmount", line.gross);
  }
  XmlElement& item = cac(element, "Item");
  cbc(item, "Name", item_name(line.item->description));
  XmlElement& tax = cac(item, "ClassifiedTaxCategory");
  cbc(tax, "ID", line.category);
  if (line.percent) cbc(tax, "Percent", plain(*line.percent));
  tax_scheme(tax);
  XmlElement& price = cac(element, "Price");
  cbc(price, "PriceAmount", plain(line.price), {{"currencyID", currency()}});
}

}  // namespace qv::services::ubl_service
