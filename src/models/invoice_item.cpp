/*
 * Computes a line's amounts as unrounded doubles, and reads lines, discounts and quantities from
 * loosely typed JSON. Discounts and quantities are turned into text first, so numbers and typed
 * strings take the same path, and unreadable ones become a default instead of an error. from_dict
 * fills a plain set of fields and hands it to the constructor, which applies the same limits to a
 * line built in code. to_dict also writes rounded amounts, which from_dict does not read back:
 * they are derived again from the inputs.
 */
#include "models/invoice_item.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "models/record_values.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::models {
namespace {

// The text form of a value with every "," turned into "." and, when asked, every "%" dropped.
std::string number_text(const json& value, bool drop_percent) {
  std::string text;
  for (char c : text_form(value)) {
    if (drop_percent && c == '%') continue;
    // Every comma is replaced, not just the last, so "1.234,5" becomes "1.234.5".
    text.push_back(c == ',' ? '.' : c);
  }
  return text;
}

// The quantity in a value: an integer when whole, else the float (an infinite one included);
// none when unreadable or NaN.
std::optional<Number> quantity_of(const json& value) {
  const std::optional<double> number =
      utils::parse_float(number_text(value, false), utils::NonFinite::accept);
  if (!number || std::isnan(*number)) return std::nullopt;
  return whole_as_integer(*number);
}

// The fallback serves both a missing key and a value that does not read as a number.
double number_or(const json* value, double fallback) {
  if (!value) return fallback;
  return utils::to_float(*value).value_or(fallback);
}

}  // namespace

// binary_sums takes its totals from here, so a change in how the values are added can alter the
// figures of stored invoices.
Number sum_over_lines(const std::vector<InvoiceItem>& items,
                      double (InvoiceItem::*amount)() const) {
  std::vector<double> values;
  values.reserve(items.size());
  for (const InvoiceItem& item : items) values.push_back((item.*amount)());
  return compensated_sum(values);
}

double parse_discount(const json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return 0.0;
  }
  // Dropping the "%" can leave a space behind, hence the strip: "12,5 %" becomes "12.5 " and then
  // 12.5.
  const std::optional<double> number =
      utils::parse_float(utils::strip(number_text(value, true)), utils::NonFinite::accept);
  // NaN has to be caught before the clamp, which would let it through because its comparisons are
  // all false.
  if (!number || std::isnan(*number)) return 0.0;
  return std::clamp(*number, 0.0, 100.0);  // an infinite discount is the whole line
}

Number whole_as_integer(double value) {
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  // The range is tested before the cast, which is undefined for a value int64_t cannot hold. The
  // upper bound is strict because 2^63 itself does not fit. Infinity equals its own truncation but
  // fails the range, and NaN fails the first test, so both stay floating-point.
  if (value == std::trunc(value) && value >= -LIMIT && value < LIMIT) {
    return Number(static_cast<int64_t>(value));
  }
  return Number(value);
}

Number parse_quantity(const json& value, Number default_value) {
  return quantity_of(value).value_or(default_value);
}

Number stock_qty(const json& value, Number default_value) {
  std::optional<Number> quantity = quantity_of(value);
  if (!quantity) return default_value;  // as passed, a floating-point default included
  if (quantity->is_integer()) return *quantity;
  if (!std::isfinite(quantity->as_double())) return default_value;
  // Rounding can make the number whole, so it is tested again: 1.9996 becomes 2.0 and is returned
  // as the integer 2.
  return whole_as_integer(utils::round_to(quantity->as_double(), 3));
}

InvoiceItem::InvoiceItem(InvoiceItemFields fields) : InvoiceItemFields(std::move(fields)) {
  // Applied only at construction: a discount assigned to the field later is not brought within
  // range.
  discount = parse_discount(json(discount));
  product_code = utils::strip(product_code);
}

double InvoiceItem::gross_amount() const { return quantity.as_double() * unit_price; }

// Multiplies before dividing, while VAT and surcharge divide the rate first. Making them alike
// could move the last bit of amounts that binary_sums relies on.
double InvoiceItem::discount_amount() const { return (gross_amount() * discount) / 100; }

double InvoiceItem::net_unit_price() const { return unit_price * (1 - discount / 100); }

double InvoiceItem::sum_no_vat() const { return gross_amount() - discount_amount(); }

double InvoiceItem::vat_amount() const { return sum_no_vat() * (vat_rate / 100); }

double InvoiceItem::recargo_amount() const { return sum_no_vat() * (recargo_rate / 100); }

double InvoiceItem::total_with_vat() const { return sum_no_vat() + vat_amount(); }

json InvoiceItem::to_dict() const {
  json out = json::object();
  out["description"] = description;
  out["quantity"] = quantity.to_json();
  out["unit_price"] = unit_price;
  out["vat_rate"] = vat_rate;
  out["regime_code"] = regime_code;
  out["operation_type"] = operation_type;
  out["discount"] = discount;
  // Left out when zero; from_dict reads the missing key as 0.
  if (recargo_rate != 0.0) {
    out["recargo_rate"] = recargo_rate;
    out["recargo_amount"] = utils::round2(recargo_amount());
  }
  if (!product_code.empty()) out["product_code"] = product_code;
  if (recargo_fixed) out["recargo_fixed"] = true;
  out["sum_no_vat"] = utils::round2(sum_no_vat());
  out["vat_amount"] = utils::round2(vat_amount());
  out["total_with_vat"] = utils::round2(total_with_vat());
  return out;
}

InvoiceItem InvoiceItem::from_dict(const json& data) {
  require_object(data, "InvoiceItem");
  InvoiceItemFields fields;
  if (const json* value = find_key(data, "description")) fields.description = text_value(*value);
  if (const json* value = find_key(data, "quantity")) fields.quantity = parse_quantity(*value, 1);
  fields.unit_price = number_or(find_key(data, "unit_price"), 0.0);
  // Only a missing or unreadable rate becomes 21; a stored 0 stays 0.
  fields.vat_rate = number_or(find_key(data, "vat_rate"), 21.0);
  if (const json* value = find_key(data, "regime_code")) fields.regime_code = text_value(*value);
  if (const json* value = find_key(data, "operation_type")) {
    fields.operation_type = text_value(*value);
  }
  if (const json* value = find_key(data, "discount")) fields.discount = parse_discount(*value);
  const json* recargo = find_key(data, "recargo_rate");
  fields.recargo_rate = recargo && !is_empty(*recargo) ? number_or(recargo, 0.0) : 0.0;
  const json* product = find_key(data, "product_code");
  fields.product_code = product && !is_empty(*product) ? text_form(*product) : "";
  const json* fixed = find_key(data, "recargo_fixed");
  // Only a JSON true sets the flag; the text "true" or the number 1 leaves it false.
  fields.recargo_fixed = fixed && fixed->is_boolean() && fixed->get<bool>();
  return InvoiceItem(std::move(fields));
}

}  // namespace qv::models
