// One line of an invoice or budget, and the tolerant readers of the discounts and quantities
// that users type or files carry.
#pragma once

#include <string>
#include <vector>

#include "models/number.h"
#include "utils/json_fwd.h"

namespace qv::models {

struct InvoiceItemFields {
  std::string description;
  // Integer or floating-point, as given; negative on a line that takes goods back.
  Number quantity = 1;
  // Without VAT, before the line discount.
  double unit_price = 0.0;
  double vat_rate = 21.0;
  // ClaveRegimen of the line.
  std::string regime_code = "01";
  // CalificacionOperacion of the line.
  std::string operation_type = "S1";
  // Percent; held within 0 to 100 once the line is built.
  double discount = 0.0;
  // Equivalence-surcharge percent.
  double recargo_rate = 0.0;
  // Catalogue product code, trimmed once the line is built; empty for a free-text line.
  std::string product_code;
  // The surcharge is the one given, whatever the customer's: a line that takes off what
  // another invoice billed, at that invoice's own rates.
  bool recargo_fixed = false;

  bool operator==(const InvoiceItemFields&) const = default;
};

struct InvoiceItem : InvoiceItemFields {
  // Holds the discount within 0 to 100 (parse_discount) and trims the product code.
  InvoiceItem() : InvoiceItem(InvoiceItemFields{}) {}
  InvoiceItem(InvoiceItemFields fields);  // NOLINT

  // Derived amounts, never rounded, computed with exactly this grouping so that the same
  // inputs always give the same bits.
  double gross_amount() const;     // quantity * unit_price
  double discount_amount() const;  // (gross * discount) / 100
  double net_unit_price() const;   // unit_price * (1 - discount / 100)
  double sum_no_vat() const;       // gross - discount amount: the taxable base
  double vat_amount() const;       // base * (vat_rate / 100)
  double recargo_amount() const;   // base * (recargo_rate / 100)
  double total_with_vat() const;   // base + VAT, without the surcharge

  json to_dict() const;
  // Never fails on the values of its keys; fails when `data` is not an object.
  static InvoiceItem from_dict(const json& data);

  bool operator==(const InvoiceItem&) const = default;
};

// The compensated sum (compensated_sum) of one amount of the lines, in line order.
Number sum_over_lines(const std::vector<InvoiceItem>& items, double (InvoiceItem::*amount)() const);

// A discount percent of any value: "%" dropped, decimal comma accepted, held within 0 to 100
// (infinity gives 100.0); unreadable or NaN gives 0.0.
double parse_discount(const json& value);

// A quantity of any value, decimal comma accepted: an integer when whole, else the float (an
// infinite one included); unreadable or NaN gives `default_value`.
Number parse_quantity(const json& value, Number default_value = 1);

// The number as a quantity holds it: an integer when whole (and within 64 bits), else the float.
Number whole_as_integer(double value);

// A stock quantity: parse_quantity rounded to 3 decimals, an integer when whole; unreadable
// (or not finite) gives `default_value` exactly as passed.
Number stock_qty(const json& value, Number default_value = 0);

}  // namespace qv::models
