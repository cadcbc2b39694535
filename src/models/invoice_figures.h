// The money figures of an invoice: its lines' amounts, its rate rows, its withholding and its
// totals, computed in one place so that every document, record and book of it shows the same
// amounts and each one's parts add up to its total.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::models {

struct Invoice;
struct InvoiceItem;

// How an invoice's figures are computed; recorded with the invoice ("figures_rule" of its
// dictionary form) so that a stored invoice keeps the figures it was issued with.
enum class FiguresRule {
  // Invoices stored before rounded parts: each figure rounded once, ties to even, from binary
  // sums of the unrounded line amounts; the parts need not add up. Their stored amounts, records
  // and fingerprints read back unchanged by it; and a rectificative of such an invoice is issued
  // under it too, by design, so that it carries its original's figures negated.
  binary_sums,
  // Exact decimals of the values as written, each line's net and each rate row's quotas
  // rounded to the cent once (utils::round_cents), every total a sum of those rounded figures.
  rounded_parts,
};

// The rule of invoices issued from now on.
inline constexpr FiguresRule CURRENT_FIGURES_RULE = FiguresRule::rounded_parts;

// The dictionary text of a rule ("rounded_parts"); none for binary_sums, whose dictionaries
// carry no rule.
std::optional<std::string_view> figures_rule_text(FiguresRule rule);
// The rule an invoice's stored dictionary names in its "figures_rule": "rounded_parts" gives
// rounded_parts, anything else (absent included) the rule of the invoices stored before it.
FiguresRule figures_rule_of(const json& invoice_data);

// One line, in cents.
struct LineFigures {
  utils::Decimal gross;     // quantity x unit price
  utils::Decimal discount;  // gross - net
  utils::Decimal net;       // quantity x unit price less the discount: the line total shown
  // The line's own VAT and surcharge at its rates, for documents that show them per line; the
  // invoice's quotas are its rows', never a sum of these.
  utils::Decimal vat;
  utils::Decimal surcharge;
};

// One rate row: the lines of one operation type, regime key, VAT rate and surcharge rate (the
// rates are 0 outside S1), in the order of their first line. One DetalleDesglose of the record.
struct RateRow {
  std::string operation_type;  // "S1", "S2", "E1".."E6", "N1", "N2"
  std::string regime_key;      // ClaveRegimen, two digits
  double vat_rate = 0.0;
  double surcharge_rate = 0.0;
  utils::Decimal base;       // sum of the lines' nets
  utils::Decimal vat;        // base x VAT rate, rounded once
  utils::Decimal surcharge;  // base x surcharge rate, rounded once
  // Positions of the row's lines in the invoice.
  std::vector<std::size_t> lines;
};

// Every amount is in cents with exactly two decimals, so its to_plain() is its text ("12.35").
struct InvoiceFigures {
  FiguresRule rule = CURRENT_FIGURES_RULE;
  std::vector<LineFigures> lines;  // in line order
  std::vector<RateRow> rows;
  utils::Decimal subtotal;        // sum of the rows' bases
  utils::Decimal total_discount;  // sum of the lines' discounts
  utils::Decimal total_vat;       // sum of the rows' VAT quotas
  utils::Decimal total_recargo;   // sum of the rows' surcharges
  utils::Decimal irpf;            // withheld bases x withholding rate, rounded once; 0 without
  utils::Decimal cuota_total;     // CuotaTotal: VAT + surcharge
  utils::Decimal importe_total;   // ImporteTotal: subtotal + VAT + surcharge
  utils::Decimal total;           // the amount due: importe_total - irpf

  // Every figure negated: the figures of a rectificative by differences of these.
  InvoiceFigures negated() const;
};

// What the figures of lines depend on besides the lines themselves.
struct FiguresTerms {
  double irpf_rate = 0.0;  // withholding percent; none at 0 or below
  FiguresRule rule = CURRENT_FIGURES_RULE;
  std::string invoice_regime;  // the invoice's clave_regimen
  std::string issuer_regime;   // the issuer's default_clave_regimen
};

// The figures of `items` under `terms`. Throws std::invalid_argument for a quantity, price,
// discount or rate that is not finite, or an amount too large to hold in cents.
InvoiceFigures compute_figures(const std::vector<InvoiceItem>& items, const FiguresTerms& terms);

// The figures of the invoice under its own rule.
InvoiceFigures invoice_figures(const Invoice& invoice);

// The ClaveRegimen of a line (none: of the invoice alone): the invoice's key, else the issuer's
// default, else the line's, else "01"; a single digit gets a "0" before it.
std::string regime_key_of(const Invoice& invoice, const InvoiceItem* item);

}  // namespace qv::models
