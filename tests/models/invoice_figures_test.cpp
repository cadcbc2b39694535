/*
 * Builds small invoices in memory, runs them through invoice_figures and compares the amounts as
 * decimal text. Two rules are covered: rounded_parts rounds the lines and rows first and adds the
 * rounded values, while binary_sums rounds totals taken from unrounded parts. The rule is a field
 * of the invoice and travels through to_dict and from_dict, where a missing key stands for the
 * earlier rule. Helpers build the lines and invoices, and a shared check proves that the parts of
 * a result add up to its totals.
 */
#include "models/invoice_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "utils/decimal.h"

namespace qv::models {
namespace {

using utils::Decimal;

// Quantity comes first, then price; a test that needs only a plain S1 line at 21 % can stop there.
InvoiceItem line(Number quantity, double price, double vat = 21.0, std::string operation = "S1",
                 double recargo = 0.0, double discount = 0.0) {
  return InvoiceItem({.description = "l",
                      .quantity = quantity,
                      .unit_price = price,
                      .vat_rate = vat,
                      .operation_type = std::move(operation),
                      .discount = discount,
                      .recargo_rate = recargo});
}

std::string text(const Decimal& value) { return value.to_plain(); }

// Fields not set here keep the defaults of InvoiceFields, including the issuer's regime key, so a
// test about regimes has to clear that key itself.
Invoice invoice_of(std::vector<InvoiceItem> items, double irpf = 0.0,
                   FiguresRule rule = CURRENT_FIGURES_RULE) {
  InvoiceFields fields;
  fields.items = std::move(items);
  fields.irpf_rate = irpf;
  fields.figures_rule = rule;
  return Invoice(std::move(fields));
}

// The parts add up: rows to the totals, totals to the amount due.
void expect_parts_add_up(const InvoiceFigures& f) {
  // The sums are kept in Decimal, so they can be compared for equality without a tolerance.
  Decimal bases, vat, surcharge, nets;
  for (const RateRow& row : f.rows) {
    Decimal row_nets;
    // A row holds positions into f.lines, not copies of the lines. Adding their nets again shows
    // that the base comes from the rounded nets.
    for (std::size_t i : row.lines) row_nets += f.lines[i].net;
    EXPECT_EQ(row.base, row_nets);
    bases += row.base;
    vat += row.vat;
    surcharge += row.surcharge;
  }
  for (const LineFigures& l : f.lines) {
    nets += l.net;
    EXPECT_EQ(l.gross - l.discount, l.net);
  }
  EXPECT_EQ(f.subtotal, bases);
  // The subtotal is reached by two ways, over the rows and over the lines, so a line missing from
  // the rows or counted twice would show here.
  EXPECT_EQ(f.subtotal, nets);
  EXPECT_EQ(f.total_vat, vat);
  EXPECT_EQ(f.total_recargo, surcharge);
  // The withholding enters total alone; cuota_total and importe_total leave it out.
  EXPECT_EQ(f.cuota_total, vat + surcharge);
  EXPECT_EQ(f.importe_total, bases + vat + surcharge);
  EXPECT_EQ(f.total, bases + vat + surcharge - f.irpf);
}

// The expected amounts are text with two decimals, so a case also fixes the trailing zeros and the
// sign of zero.
struct Case {
  const char* name;
  std::vector<InvoiceItem> items;
  double irpf;
  const char* subtotal;
  const char* vat;
  const char* surcharge;
  const char* irpf_amount;
  const char* total;
  std::size_t rows;
};

// Each net rounds to 0.33 before adding, so the thirty lines make 9.90. Rounding just the sum
// would give 9.99.
std::vector<InvoiceItem> thirty_lines() { return std::vector<InvoiceItem>(30, line(1, 0.333)); }

// The mixed case, traced: 100.005 gives 100.01, 2 x 12.345 gives 24.69, the exempt line gives
// 50.13, and 10.00 less 12.5 % gives 8.75. The 10 % row is 24.69 + 8.75 = 33.44 with VAT 3.34, and
// the 21 % row has VAT 21.00. So 183.58 + 24.34 - 12.85 of withholding leaves 195.07.
std::vector<Case> cases() {
  // Halves go away from zero on the decimal as written: 3 x 1.115 = 3.345 becomes 3.35, although
  // the double product lies below the half. VAT is then taken on the rounded base, 3.35 x 21 % =
  // 0.7035, so 0.70.
  return {
      {"2.675 at 0 %", {line(1, 2.675, 0.0)}, 0, "2.68", "0.00", "0.00", "0.00", "2.68", 1},
      {"0.125 at 10 %", {line(1, 0.125, 10.0)}, 0, "0.13", "0.01", "0.00", "0.00", "0.14", 1},
      {"3 x 1.115 at 21 %", {line(3, 1.115)}, 0, "3.35", "0.70", "0.00", "0.00", "4.05", 1},
      {"3 x 0.335 at 21 %", {line(3, 0.335)}, 0, "1.01", "0.21", "0.00", "0.00", "1.22", 1},
      {"2 x 10.005 at 21 %", {line(2, 10.005)}, 0, "20.01", "4.20", "0.00", "0.00", "24.21", 1},
      {"30 lines of 0.333", thirty_lines(), 0, "9.90", "2.08", "0.00", "0.00", "11.98", 1},
      {"7.5 x 653.91 at 10 % less 15 %",
       {line(7.5, 653.91, 10.0)},
       15,
       "4904.33",
       "490.43",
       "0.00",
       "735.65",
       "4659.11",
       1},
      {"2 x 205.41 at 4 % less 19 %",
       {line(2, 205.41, 4.0)},
       19,
       "410.82",
       "16.43",
       "0.00",
       "78.06",
       "349.19",
       1},
      {"a surcharge row",
       {line(3, 33.335, 21.0, "S1", 5.2)},
       0,
       "100.01",
       "21.00",
       "5.20",
       "0.00",
       "126.21",
       1},
      {"mixed rates, a discount and an exempt line",
       {line(1, 100.005), line(2, 12.345, 10.0), line(1, 50.125, 0.0, "E1"),
        line(4, 2.5, 10.0, "S1", 0.0, 12.5)},
       7,
       "183.58",
       "24.34",
       "0.00",
       "12.85",
       "195.07",
       3},
      // Browser values (0.1 * 3 / 0.3 and 0.015 - 0.01): the exact product is rounded once.
      {"1.0000000000000002 x 0.004999999999999999",
       {line(1.0000000000000002, 0.004999999999999999)},
       0,
       "0.00",
       "0.00",
       "0.00",
       "0.00",
       "0.00",
       1},
      {"38.1461606825602 x 9.64015757863995 (367.73499...99)",
       {line(38.1461606825602, 9.64015757863995)},
       15,
       "367.73",
       "77.22",
       "0.00",
       "55.16",
       "389.79",
       1},
  };
}

TEST(InvoiceFigures, EachCaseGivesTheFiguresOfItsRoundedPartsAndTheyAddUp) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const InvoiceFigures f = invoice_figures(invoice_of(c.items, c.irpf));
    EXPECT_EQ(text(f.subtotal), c.subtotal);
    EXPECT_EQ(text(f.total_vat), c.vat);
    EXPECT_EQ(text(f.total_recargo), c.surcharge);
    EXPECT_EQ(text(f.irpf), c.irpf_amount);
    EXPECT_EQ(text(f.total), c.total);
    EXPECT_EQ(f.rows.size(), c.rows);
    expect_parts_add_up(f);

    // A rectificative of all its lines carries every figure negated, and a zero stays "0.00".
    std::vector<InvoiceItem> back = c.items;
    for (InvoiceItem& item : back) {
      // The sign is changed within the same kind of Number, so an integer quantity stays an
      // integer and a fractional one stays a double.
      item.quantity = item.quantity.is_integer() ? Number(-item.quantity.as_integer())
                                                 : Number(-item.quantity.as_double());
    }
    const InvoiceFigures r = invoice_figures(invoice_of(back, c.irpf));
    // One side is calculated afresh from negated quantities, the other flips finished figures.
    // They agree only if rounding treats both signs alike, as with -3.345 giving -3.35.
    const InvoiceFigures negated = f.negated();
    EXPECT_EQ(text(r.total), text(negated.total));
    EXPECT_EQ(text(r.irpf), text(negated.irpf));
    // The row counts must match before the loop uses one index for both lists.
    ASSERT_EQ(r.rows.size(), negated.rows.size());
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      EXPECT_EQ(text(r.rows[i].base), text(negated.rows[i].base));
      EXPECT_EQ(text(r.rows[i].vat), text(negated.rows[i].vat));
      EXPECT_EQ(text(r.rows[i].surcharge), text(negated.rows[i].surcharge));
    }
    expect_parts_add_up(r);
  }
}

TEST(InvoiceFigures, RowsSplitByOperationRegimeAndRates) {
  // Without an invoice or issuer key, a line of another regime key at the same rate makes a row of
  // its own, rounded on its own, as the record's DetalleDesglose; outside S1 the rates are not
  // part of the key.
  InvoiceItem other_regime = line(1, 0.125);
  other_regime.regime_code = "05";
  Invoice lines = invoice_of({line(1, 0.125), other_regime, line(1, 1.0, 21.0, "N1"),
                              line(1, 2.0, 10.0, "N1"), line(1, 0.125, 21.0, "S1", 5.2)});
  // The default key of an issuer would apply to the lines and merge the first two rows.
  lines.issuer.default_clave_regimen = "";
  const InvoiceFigures f = invoice_figures(lines);
  // Rows come in the order in which their first line appears: S1 with 01, S1 with 05, N1, and S1
  // with a surcharge.
  ASSERT_EQ(f.rows.size(), 4u);
  EXPECT_EQ(f.rows[0].regime_key, "01");
  EXPECT_EQ(f.rows[1].regime_key, "05");
  EXPECT_EQ(text(f.rows[0].vat), "0.03");  // 0.13 x 21 % = 0.0273
  EXPECT_EQ(f.rows[2].operation_type, "N1");
  EXPECT_EQ(f.rows[2].lines, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(text(f.rows[2].base), "3.00");
  EXPECT_EQ(text(f.rows[2].vat), "0.00");
  EXPECT_EQ(text(f.rows[3].surcharge), "0.01");  // 0.13 x 5.2 % = 0.00676
  expect_parts_add_up(f);

  // An invoice-level key rules every line, so the regime no longer splits the rows.
  Invoice keyed = lines;
  // The two lines left differ in regime alone, so any split that remained would come from the
  // regime.
  keyed.items.resize(2);
  keyed.clave_regimen = "3";
  const InvoiceFigures k = invoice_figures(keyed);
  ASSERT_EQ(k.rows.size(), 1u);
  // The key given as "3" comes out padded to two digits.
  EXPECT_EQ(k.rows[0].regime_key, "03");
  EXPECT_EQ(text(k.rows[0].vat), "0.05");  // 0.26 x 21 % = 0.0546
}

TEST(InvoiceFigures, TheRuleOfStoredInvoicesReproducesTheirFigures) {
  // What invoices stored before rounded parts carry: binary ties and totals rounded from
  // unrounded parts, so the parts need not add up.
  struct Old {
    const char* name;
    std::vector<InvoiceItem> items;
    double irpf;
    const char* subtotal;
    const char* vat;
    const char* irpf_amount;
    const char* total;
    const char* cuota;
    const char* importe;
  };
  // For 3 x 1.115 the double sum lies just under 3.345, so the subtotal is 3.34 and the VAT of
  // 0.70245 is 0.70. The total comes from the unrounded 4.04745 and is 4.05, one cent more than
  // 3.34 + 0.70.
  const std::vector<Old> olds = {
      {"2.675 at 0 %", {line(1, 2.675, 0.0)}, 0, "2.67", "0.00", "0.00", "2.67", "0.00", "2.67"},
      {"3 x 1.115 at 21 %", {line(3, 1.115)}, 0, "3.34", "0.70", "0.00", "4.05", "0.70", "4.05"},
      {"2 x 205.41 at 4 % less 19 %",
       {line(2, 205.41, 4.0)},
       19,
       "410.82",
       "16.43",
       "78.06",
       "349.20",
       "16.43",
       "427.25"},
  };
  for (const Old& c : olds) {
    SCOPED_TRACE(c.name);
    const Invoice invoice = invoice_of(c.items, c.irpf, FiguresRule::binary_sums);
    const InvoiceFigures f = invoice_figures(invoice);
    EXPECT_EQ(text(f.subtotal), c.subtotal);
    EXPECT_EQ(text(f.total_vat), c.vat);
    EXPECT_EQ(text(f.irpf), c.irpf_amount);
    EXPECT_EQ(text(f.total), c.total);
    EXPECT_EQ(text(f.cuota_total), c.cuota);
    EXPECT_EQ(text(f.importe_total), c.importe);
  }
}

TEST(InvoiceFigures, TheRuleTravelsWithTheDictionaryAndOldDictionariesKeepTheirs) {
  const Invoice current = invoice_of({line(3, 1.115)});
  const json dict = current.to_dict();
  EXPECT_EQ(dict.at("figures_rule"), "rounded_parts");
  EXPECT_EQ(dict.at("subtotal"), 3.35);
  EXPECT_EQ(dict.at("total_amount"), 4.05);
  // The line amount inside the dictionary follows the invoice's rule too, so it agrees with the
  // subtotal of 3.35.
  EXPECT_EQ(dict.at("items").at(0).at("sum_no_vat"), 3.35);
  EXPECT_EQ(Invoice::from_dict(dict).figures_rule, FiguresRule::rounded_parts);

  // A stored dictionary without the key is an invoice of the earlier rule, read as it was.
  json old = dict;
  old.erase("figures_rule");
  const Invoice stored = Invoice::from_dict(old);
  EXPECT_EQ(stored.figures_rule, FiguresRule::binary_sums);
  const json again = stored.to_dict();
  // The key stays absent on writing, so loading and saving an old invoice does not move it to the
  // other rule and change 3.34 into 3.35.
  EXPECT_FALSE(again.contains("figures_rule"));
  EXPECT_EQ(again.at("subtotal"), 3.34);
  EXPECT_EQ(again.at("total_amount"), 4.05);
}

TEST(InvoiceFigures, UnreadableAmountsAreRefused) {
  for (const double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(invoice_figures(invoice_of({line(1, bad)})), std::invalid_argument);
    EXPECT_THROW(invoice_figures(invoice_of({line(1, 1.0, bad)})), std::invalid_argument);
  }
  EXPECT_THROW(invoice_figures(invoice_of({line(1, 1.0)}, std::numeric_limits<double>::infinity())),
               std::invalid_argument);
  // Under either rule, never a figure made of an amount no cent can hold.
  for (const FiguresRule rule : {FiguresRule::rounded_parts, FiguresRule::binary_sums}) {
    // 1e308 is a finite double, so testing for infinity and NaN alone would let it through.
    EXPECT_THROW(invoice_figures(invoice_of({line(1, 1e308)}, 0, rule)), std::invalid_argument);
    EXPECT_THROW(invoice_figures(invoice_of({line(1, std::nan(""))}, 0, rule)),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace qv::models
