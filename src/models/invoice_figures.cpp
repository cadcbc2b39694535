/*
 * Turns an invoice's lines and terms into cent amounts under one of two rules, picked by the rule
 * the invoice carries. Both rules first group the lines into rate rows that hold line positions,
 * then fill in the line amounts, the row amounts and the totals. The decimal rule adds up figures
 * already rounded, so the shown parts match their totals; the binary rule adds unrounded doubles
 * and rounds each figure only as it is written out. The functions share no changing state, so the
 * same lines and terms give the same figures again.
 */
#include "models/invoice_figures.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "models/invoice_item.h"
#include "models/number.h"
#include "models/record_values.h"
#include "utils/money.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::models {
namespace {

using utils::Decimal;
using utils::percent_of;
using utils::round_cents;

// Both the text written for a rule and the one compared when reading; with another spelling,
// invoices already stored with this one would read back as binary_sums.
constexpr std::string_view ROUNDED_PARTS = "rounded_parts";

// Zero passed through round_cents, so that an amount nothing was added to still has its two
// decimals.
const Decimal& zero_cents() {
  static const Decimal value = round_cents(Decimal(0));
  return value;
}

// `amount` at `rate` percent, to the cent; a zero rate gives zero without the arithmetic.
Decimal at_rate(const Decimal& amount, const Decimal& rate) {
  return rate.is_zero() ? zero_cents() : round_cents(percent_of(amount, rate));
}

// A usable regime key: trimmed, a single digit with a "0" before it; none when blank.
std::optional<std::string> regime_candidate(const std::string& value) {
  std::string key = utils::strip(value);
  if (key.empty()) return std::nullopt;
  // Pads a lone ASCII digit only, so "5" and "05" fall in the same row; other text passes as it
  // is.
  if (key.size() == 1 && utils::is_ascii_digit(key[0])) key.insert(key.begin(), '0');
  return key;
}

// The line's own key counts only when invoice and issuer both leave theirs blank: with no invoice
// key and an issuer default of "2", a line marked "05" still gets "02".
std::string regime_key(const FiguresTerms& terms, const InvoiceItem* item) {
  if (auto key = regime_candidate(terms.invoice_regime)) return *key;
  if (auto key = regime_candidate(terms.issuer_regime)) return *key;
  if (item) {
    if (auto key = regime_candidate(item->regime_code)) return *key;
  }
  return "01";
}

// The key of a line's row, before its amounts.
RateRow row_key(const InvoiceItem& item, std::string regime_key) {
  RateRow key;
  key.operation_type = item.operation_type.empty() ? "S1" : item.operation_type;
  key.regime_key = std::move(regime_key);
  // Outside S1 the rates stay 0, so two E1 lines carrying 21 and 0 percent share one row, and that
  // row bears no quotas.
  if (key.operation_type == "S1") {
    key.vat_rate = item.vat_rate;
    key.surcharge_rate = item.recargo_rate;
  }
  return key;
}

bool same_key(const RateRow& a, const RateRow& b) {
  return a.vat_rate == b.vat_rate && a.regime_key == b.regime_key &&
         a.operation_type == b.operation_type && a.surcharge_rate == b.surcharge_rate;
}

// The rows of the lines, in the order of their first line, without amounts.
std::vector<RateRow> group_rows(const std::vector<InvoiceItem>& items, const FiguresTerms& terms) {
  std::vector<RateRow> rows;
  for (std::size_t i = 0; i < items.size(); ++i) {
    RateRow key = row_key(items[i], regime_key(terms, &items[i]));
    RateRow* row = nullptr;
    for (RateRow& existing : rows) {
      if (same_key(existing, key)) {
        row = &existing;
        break;
      }
    }
    // The pointer is used before another row can be added, since growing the vector may move its
    // elements.
    if (!row) row = &rows.emplace_back(std::move(key));
    // Positions rather than pointers: they index both the items and figures.lines, and stay right
    // when the figures are copied.
    row->lines.push_back(i);
  }
  return rows;
}

Decimal exact(double value, std::string_view what) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("The " + std::string(what) + " of a line is not a finite number");
  }
  return Decimal::from_double(value);
}

// An integer quantity goes straight to a decimal; by way of a double it could lose digits above
// 2^53.
Decimal exact(const Number& value, std::string_view what) {
  return value.is_integer() ? Decimal(value.as_integer()) : exact(value.as_double(), what);
}

// Cents of an amount as the binary-sums rule wrote it ("%.2f" of the double, ties to even).
// Throws std::invalid_argument for one that is not finite or too long to read back.
Decimal written_cents(double value) {
  const std::optional<Decimal> cents = Decimal::parse(utils::format_2dp(value));
  if (!cents) {
    throw std::invalid_argument("An amount of the invoice is not a finite amount in cents: " +
                                utils::format_2dp(value));
  }
  return *cents;
}

InvoiceFigures rounded_parts(const std::vector<InvoiceItem>& items, const FiguresTerms& terms) {
  InvoiceFigures figures;
  figures.rule = FiguresRule::rounded_parts;
  figures.rows = group_rows(items, terms);
  figures.lines.reserve(items.size());
  for (const InvoiceItem& item : items) {
    // Exact, so the net is rounded once, at its cent: at 28 digits 1.0000000000000002 x
    // 0.004999999999999999 would round to 0.005 first and show 0.01.
    const Decimal gross = Decimal::exact_product(exact(item.quantity, "quantity"),
                                                 exact(item.unit_price, "unit price"));
    const Decimal discount = exact(item.discount, "discount");
    const Decimal net =
        discount.is_zero() ? gross : Decimal::exact_sum(gross, -percent_of(gross, discount));
    LineFigures line;
    line.gross = round_cents(gross);
    line.net = round_cents(net);
    // Taken as a difference so that gross less discount is exactly the net shown. For 1.008 at 50
    // percent, gross is 1.01 and net 0.50, so the discount is 0.51; rounding 0.504 by itself would
    // give 0.50 and leave a cent over.
    line.discount = line.gross - line.net;
    figures.lines.push_back(std::move(line));
  }
  figures.subtotal = zero_cents();
  figures.total_discount = zero_cents();
  figures.total_vat = zero_cents();
  figures.total_recargo = zero_cents();
  for (const LineFigures& line : figures.lines) figures.total_discount += line.discount;
  // Needs the lines' nets from the loop above. Each line sits in one row, so the row bases
  // together add up to the sum of the line totals.
  for (RateRow& row : figures.rows) {
    const Decimal vat_rate = exact(row.vat_rate, "VAT rate");
    const Decimal surcharge_rate = exact(row.surcharge_rate, "surcharge rate");
    row.base = zero_cents();
    for (std::size_t i : row.lines) {
      LineFigures& line = figures.lines[i];
      // Uses the row's rate, not the item's, so a line outside S1 shows no VAT even if its item
      // carries a rate.
      line.vat = at_rate(line.net, vat_rate);
      line.surcharge = at_rate(line.net, surcharge_rate);
      row.base += line.net;
    }
    // Computed from the base and not from the lines' VAT: two nets of 0.12 at 21 percent show 0.03
    // each, but the row is 0.24 x 21 percent = 0.0504, so 0.05.
    row.vat = at_rate(row.base, vat_rate);
    row.surcharge = at_rate(row.base, surcharge_rate);
    figures.subtotal += row.base;
    figures.total_vat += row.vat;
    figures.total_recargo += row.surcharge;
  }
  figures.irpf = terms.irpf_rate > 0
                     ? at_rate(figures.subtotal, exact(terms.irpf_rate, "withholding rate"))
                     : zero_cents();
  // Each total builds on the one before. A subtotal of 100.00 with 21.00 VAT and 15 percent
  // withheld gives 121.00 for importe_total and 106.00 for total.
  figures.cuota_total = figures.total_vat + figures.total_recargo;
  figures.importe_total = figures.subtotal + figures.cuota_total;
  figures.total = figures.importe_total - figures.irpf;
  return figures;
}

// The figures as invoices stored before rounded parts computed them, to the bit: compensated
// sums over the lines for the totals, plain sums in line order for the record's rows.
InvoiceFigures binary_sums(const std::vector<InvoiceItem>& items, const FiguresTerms& terms) {
  InvoiceFigures figures;
  figures.rule = FiguresRule::binary_sums;
  figures.rows = group_rows(items, terms);
  for (const InvoiceItem& item : items) {
    figures.lines.push_back({written_cents(item.gross_amount()),
                             written_cents(item.discount_amount()),
                             written_cents(item.sum_no_vat()), written_cents(item.vat_amount()),
                             written_cents(item.recargo_amount())});
  }
  for (RateRow& row : figures.rows) {
    double base = 0.0;
    double vat = 0.0;
    double surcharge = 0.0;
    for (std::size_t i : row.lines) {
      // Plain additions in line order; another order or a compensated sum could change the last
      // bits and, near a tie, the stored cent.
      base += items[i].sum_no_vat();
      if (row.operation_type == "S1") {
        vat += items[i].vat_amount();
        surcharge += items[i].recargo_amount();
      }
    }
    row.base = written_cents(base);
    row.vat = written_cents(vat);
    row.surcharge = written_cents(surcharge);
  }
  // Summed afresh from the lines instead of from the rows, whose plain sums may differ in the last
  // bits.
  const double subtotal = sum_over_lines(items, &InvoiceItem::sum_no_vat).as_double();
  const double vat = sum_over_lines(items, &InvoiceItem::vat_amount).as_double();
  const double surcharge = sum_over_lines(items, &InvoiceItem::recargo_amount).as_double();
  const double irpf = terms.irpf_rate > 0 ? subtotal * (terms.irpf_rate / 100) : 0.0;
  figures.subtotal = written_cents(subtotal);
  figures.total_discount =
      written_cents(sum_over_lines(items, &InvoiceItem::discount_amount).as_double());
  figures.total_vat = written_cents(vat);
  figures.total_recargo = written_cents(surcharge);
  figures.irpf = written_cents(irpf);
  figures.cuota_total = written_cents(vat + surcharge);
  // Adds the unrounded doubles, in this grouping, not the cents written above. A base of 1.023 at
  // 21 percent writes 1.02 and 0.21, yet the total is 1.23783, written 1.24.
  figures.importe_total = written_cents((subtotal + vat) + surcharge);
  figures.total = written_cents(((subtotal + vat) + surcharge) - irpf);
  return figures;
}

}  // namespace

std::optional<std::string_view> figures_rule_text(FiguresRule rule) {
  if (rule == FiguresRule::rounded_parts) return ROUNDED_PARTS;
  return std::nullopt;
}

FiguresRule figures_rule_of(const json& invoice_data) {
  const json* rule = find_key(invoice_data, "figures_rule");
  // The type is checked before get_ref, which throws on a value that is not a string.
  const bool named =
      rule && rule->is_string() && rule->get_ref<const std::string&>() == ROUNDED_PARTS;
  return named ? FiguresRule::rounded_parts : FiguresRule::binary_sums;
}

InvoiceFigures InvoiceFigures::negated() const {
  InvoiceFigures out = *this;
  // A zero is left untouched, so it does not go through a sign change.
  const auto flip = [](Decimal& amount) { amount = amount.is_zero() ? amount : -amount; };
  for (LineFigures& line : out.lines) {
    for (Decimal* amount : {&line.gross, &line.discount, &line.net, &line.vat, &line.surcharge}) {
      flip(*amount);
    }
  }
  for (RateRow& row : out.rows) {
    for (Decimal* amount : {&row.base, &row.vat, &row.surcharge}) flip(*amount);
  }
  for (Decimal* amount : {&out.subtotal, &out.total_discount, &out.total_vat, &out.total_recargo,
                          &out.irpf, &out.cuota_total, &out.importe_total, &out.total}) {
    flip(*amount);
  }
  return out;
}

InvoiceFigures compute_figures(const std::vector<InvoiceItem>& items, const FiguresTerms& terms) {
  return terms.rule == FiguresRule::rounded_parts ? rounded_parts(items, terms)
                                                  : binary_sums(items, terms);
}

// Computed anew on each call from the invoice's current fields; prepaid_amount takes no part, so
// the total is the one before any deposit.
InvoiceFigures invoice_figures(const Invoice& invoice) {
  return compute_figures(invoice.items, {.irpf_rate = invoice.irpf_rate,
                                         .rule = invoice.figures_rule,
                                         .invoice_regime = invoice.clave_regimen,
                                         .issuer_regime = invoice.issuer.default_clave_regimen});
}

// Goes through the same helper as the grouping, so a line's answer here is the key of its rate
// row.
std::string regime_key_of(const Invoice& invoice, const InvoiceItem* item) {
  return regime_key({.invoice_regime = invoice.clave_regimen,
                     .issuer_regime = invoice.issuer.default_clave_regimen},
                    item);
}

}  // namespace qv::models
