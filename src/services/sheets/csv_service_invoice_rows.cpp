// The batch-invoice rows: the check of one row, its dates, and the payload built from the rows
// of one reference.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "services/sheets/csv_service.h"
#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// Checks batch-invoice rows one at a time and turns the rows of one reference into a single
// invoice payload. validate_invoice_row returns the text of the first failed check, or nothing.
// build_invoice_from_rows counts on rows that passed it, because a number cell that cannot be read
// raises an error there instead of adding a message. Both use the same helpers for codes and
// dates, so a cell means the same in the check and in the payload. Nothing is kept between calls;
// problems met while building go to the caller's error list.
constexpr std::array<std::string_view, 3> INVOICE_TYPES = {"F1", "F2", "F3"};
// Matched with ==, which is exact for these whole numbers: 21.0 is found, 20.99 is not.
constexpr std::array<double, 4> VAT_RATES = {0, 4, 10, 21};
constexpr std::array<std::string_view, 5> PAYMENT_TYPES = {"01", "02", "03", "04", "05"};
constexpr std::array<std::string_view, 3> DATE_FORMS = {"%d/%m/%Y", "%d-%m-%Y", "%Y-%m-%d"};

// Invoice-level columns every row of one reference must agree on, in check order.
constexpr std::array<std::string_view, 11> CONSISTENCY_FIELDS = {
    "recipient_nif",  "recipient_name", "recipient_address", "issue_date",
    "due_date",       "invoice_type",   "payment_type",      "shipping_channel",
    "recipient_type", "clave_regimen",  "recipient_email"};
// The drop-down columns: compared by code, in any letter case.
constexpr std::array<std::string_view, 5> LABEL_FIELDS = {
    "invoice_type", "payment_type", "shipping_channel", "recipient_type", "clave_regimen"};

template <typename Values, typename Value>
bool contains(const Values& values, const Value& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A drop-down cell may hold a code with its label, as in "F1 - Factura completa", so the label has
// to go before the code can be compared.
std::string upper_code(const std::string& cell) {
  return utils::upper(CSVService::strip_label(cell));
}
std::string lower_code(const std::string& cell) {
  return utils::lower(CSVService::strip_label(cell));
}

// A whole number written back with at least two digits ("7" -> "07", "-1" -> "-1").
std::optional<std::string> two_digit_code(const std::string& text) {
  const std::optional<int64_t> number = utils::parse_int(text);
  if (!number) return std::nullopt;
  std::string digits = std::to_string(*number);
  // Longer numbers are not cut: 120 stays "120", which the list lookups in validate_invoice_row
  // then refuse.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

// 'a', 'b' -> "('a', 'b')"; codes -> "a, b".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values, bool quoted) {
  std::string text;
  for (std::string_view value : values) {
    if (!text.empty()) text += ", ";
    text += quoted ? "'" + std::string(value) + "'" : std::string(value);
  }
  return quoted ? "(" + text + ")" : text;
}

// A number cell as to_float reads it ("nan" and "inf" included); none when it is no number.
std::optional<double> number_of(const std::string& cell, double default_value) {
  try {
    return CSVService::to_float(cell, default_value);
  } catch (const NumberFormatError&) {
    return std::nullopt;
  }
}

std::optional<double> finite_number(const std::string& cell, double default_value) {
  const std::optional<double> number = number_of(cell, default_value);
  // A nan would slip through a test such as quantity <= 0, since each such comparison with it is
  // false, and infinity would pass as a positive number. Both are turned into "no number" here.
  return number && std::isfinite(*number) ? number : std::nullopt;
}

// The operation type of a line: its code, "S1" when blank.
std::string operation_of(const SheetRow& row) {
  const std::string code = upper_code(row.get("operation_type"));
  return code.empty() ? "S1" : code;
}

// The same JSON feeds InvoiceItem::from_dict and the payload's items, so the figures and the
// listed lines start from equal values. A NumberFormatError from to_float is not caught here.
json item_of(const SheetRow& row) {
  const std::string operation = operation_of(row);
  const std::string& vat_cell = row.get("vat_rate");
  // A blank rate follows the operation: 21 for S1, 0 for the others, so an "E1" line with no rate
  // carries no VAT. A rate written in the cell is taken as it stands.
  const double vat_rate =
      vat_cell.empty() ? (operation == "S1" ? 21.0 : 0.0) : CSVService::to_float(vat_cell);
  return {{"description", row.get("item_description")},
          {"quantity",
           models::parse_quantity(CSVService::to_float(row.get("quantity"), 1.0)).to_json()},
          {"unit_price", CSVService::to_float(row.get("unit_price"), 0.0)},
          {"vat_rate", vat_rate},
          {"discount", models::parse_discount(row.get("discount"))},
          {"operation_type", operation}};
}

// The first inconsistent invoice-level column of the rows, if any.
std::optional<std::string_view> inconsistent_field(const std::vector<SheetRow>& rows) {
  for (std::string_view field : CONSISTENCY_FIELDS) {
    const bool label = contains(LABEL_FIELDS, field);
    // In a label column "F1 - Factura completa" and "f1" count as equal. The other columns are
    // compared as text, so "01/02/2025" and "2025-02-01" disagree although parse_date reads the
    // same day from both.
    auto value = [&](const SheetRow& row) {
      return label ? lower_code(row.get(field)) : row.get(field);
    };
    // Comparing each later row with the first is enough to show that all agree. The rows must not
    // be empty, or front() and begin() + 1 are undefined; build_invoice_from_rows returns early in
    // that case.
    const std::string first = value(rows.front());
    if (std::any_of(rows.begin() + 1, rows.end(),
                    [&](const SheetRow& row) { return value(row) != first; })) {
      return field;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<utils::DateTime> CSVService::parse_date(const std::string& date_str) {
  const std::string text = utils::strip(date_str);
  // Blank and unreadable text give the same empty result, so a caller that must tell them apart,
  // as for the optional due_date, tests for blank first.
  if (text.empty()) return std::nullopt;
  // The first form that fits wins. With slashes or dashes the day comes before the month, so
  // 05/04/2025 is 5 April.
  for (std::string_view form : DATE_FORMS) {
    if (std::optional<utils::DateTime> date = utils::read_date_pattern(text, form)) return date;
  }
  return std::nullopt;
}

std::optional<std::string> CSVService::validate_invoice_row(const SheetRow& row) {
  // Read first because the type decides which columns are required below.
  const std::string inv_type = upper_code(row.get("invoice_type"));
  if (!inv_type.empty() && !contains(INVOICE_TYPES, inv_type)) {
    return "Invalid invoice_type: " + inv_type + ". Must be F1, F2, or F3";
  }
  std::vector<std::string_view> required = {"invoice_ref", "issue_date", "item_description",
                                            "quantity", "unit_price"};
  // F2 alone may leave out the recipient. A blank type still needs one, in line with the build
  // step, which takes blank as F1.
  if (inv_type != "F2") required.insert(required.end(), {"recipient_nif", "recipient_name"});
  for (std::string_view field : required) {
    if (row.get(field).empty()) return "'" + std::string(field) + "' is required";
  }
  const std::string& issue_date = row.get("issue_date");
  if (!parse_date(issue_date)) {
    return "Invalid issue_date format: " + issue_date +
           ". Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD";
  }
  const std::string& due_date = row.get("due_date");
  if (!due_date.empty() && !parse_date(due_date)) {
    return "Invalid due_date format: " + due_date;
  }
  const std::string& quantity_cell = row.get("quantity");
  // The cell cannot be blank here, as the loop over the required columns has already returned, so
  // the 0.0 default does not come into play. The same holds for unit_price.
  const std::optional<double> quantity = finite_number(quantity_cell, 0.0);
  if (!quantity) return "Invalid quantity: " + quantity_cell;
  if (*quantity <= 0) return "Quantity must be greater than 0";
  const std::string& price_cell = row.get("unit_price");
  const std::optional<double> price = finite_number(price_cell, 0.0);
  if (!price) return "Invalid unit_price: " + price_cell;
  if (*price < 0) return "Unit price cannot be negative";
  // Works on a copy, so the row keeps its text. "10 %" is checked as "10", and a cell with nothing
  // but "%" counts as blank and skips the range check.
  std::string discount_raw = row.get("discount");
  std::erase(discount_raw, '%');
  discount_raw = utils::strip(discount_raw);
  if (!discount_raw.empty()) {
    const std::optional<double> discount = number_of(discount_raw, 0.0);
    if (!discount) return "Invalid discount: " + discount_raw;
    // Written as a negated range so that nan is refused: number_of lets it through, and both
    // comparisons are false for it. The test discount < 0 || discount > 100 would accept it.
    if (!(*discount >= 0 && *discount <= 100)) return "Discount must be between 0 and 100";
  }
  const std::string op_raw = upper_code(row.get("operation_type"));
  if (!op_raw.empty() && !contains(config::OPERATION_TYPES, op_raw)) {
    return "Invalid operation_type '" + op_raw + "'. Must be one of " +
           joined(config::OPERATION_TYPES, false) + " or empty.";
  }
  const std::string& vat_cell = row.get("vat_rate");
  if (!vat_cell.empty()) {
    // number_of is enough here, without the finite test: nan and infinity equal none of the
    // allowed rates and fail the lookup.
    const std::optional<double> vat = number_of(vat_cell, 0.0);
    if (!vat) return "Invalid vat_rate: " + vat_cell;
    if (!contains(VAT_RATES, *vat)) {
      return "Invalid VAT rate: " + utils::float_repr(*vat) + ". Must be 0, 4, 10, or 21";
    }
  }
  const std::string pay_type_raw = strip_label(row.get("payment_type"));
  if (!pay_type_raw.empty()) {
    // "1" and "01" both become "01" and pass; "6" becomes "06" and is refused by the lookup.
    const std::optional<std::string> code = two_digit_code(pay_type_raw);
    if (!code || !contains(PAYMENT_TYPES, *code)) {
      return "Invalid payment_type: " + pay_type_raw + ". Must be 01-05";
    }
  }
  const std::string& nif = row.get("recipient_nif");
  // Checked whenever it is filled in, so an F2 row may omit the NIF but may not carry an invalid
  // one.
  if (!nif.empty()) {
    const NifCheck check = validate_spanish_nif(nif);
    if (!check.valid) return "Invalid recipient_nif '" + nif + "': " + check.message;
  }
  // The braced list needs both pairs to have one type, so the two value arrays must be of equal
  // length. A column with a longer or shorter list needs its own check.
  for (const auto& [field, values] : {std::pair{"shipping_channel", SHIPPING_CHANNEL_VALUES},
                                      std::pair{"recipient_type", RECIPIENT_TYPE_VALUES}}) {
    const std::string code = lower_code(row.get(field));
    if (!code.empty() && !contains(values, code)) {
      return "Invalid " + std::string(field) + " '" + code + "'. Must be one of " +
             joined(values, true) + " or empty.";
    }
  }
  const std::string clave_raw = strip_label(row.get("clave_regimen"));
  if (!clave_raw.empty()) {
    const std::optional<std::string> code = two_digit_code(clave_raw);
    if (!code) return "Invalid clave_regimen '" + clave_raw + "'. Must be a 2-digit code.";
    if (!contains(CLAVE_REGIMEN_VALUES, *code)) {
      return "Invalid clave_regimen '" + clave_raw + "'. Must be one of " +
             joined(CLAVE_REGIMEN_VALUES, false) + ".";
    }
  }
  const std::string& email_raw = row.get("recipient_email");
  if (!email_raw.empty() && email_raw.find('@') == std::string::npos) {
    return "Invalid recipient_email '" + email_raw + "': missing '@'";
  }
  return std::nullopt;
}

// An entry in errors does not by itself mean that the invoice was dropped. A changed issue date or
// an F2 total over the limit adds a message and the payload is still returned; inconsistent rows
// or figures that cannot be computed add one and return nothing. An empty row list returns nothing
// and adds no message.
std::optional<json> CSVService::build_invoice_from_rows(const std::string& invoice_ref,
                                                        const std::vector<SheetRow>& rows,
                                                        std::vector<std::string>& errors) {
  if (rows.empty()) return std::nullopt;
  if (const std::optional<std::string_view> field = inconsistent_field(rows)) {
    errors.push_back("Invoice " + invoice_ref + ": Inconsistent '" + std::string(*field) +
                     "' values across rows");
    return std::nullopt;
  }
  // Invoice-level values can be taken from the first row because the check above has shown that
  // the rows agree on them.
  const SheetRow& first_row = rows.front();
  const utils::DateTime now = utils::now_local();
  const utils::DateTime today{.year = now.year, .month = now.month, .day = now.day};
  // The payload carries today's date in either case; the sheet's date serves just for this
  // comparison and the message. A date that cannot be read gives no message here.
  if (const std::optional<utils::DateTime> sheet_date = parse_date(first_row.get("issue_date"));
      sheet_date && utils::date_of(*sheet_date) != utils::date_of(today)) {
    errors.push_back("Invoice " + invoice_ref + ": Issue date " + utils::format_date(sheet_date) +
                     " changed to today (" + utils::format_date(today) +
                     ") - AEAT requires today's date");
  }
  const std::optional<utils::DateTime> due_date = parse_date(first_row.get("due_date"));

  json items = json::array();
  std::vector<models::InvoiceItem> lines;
  for (const SheetRow& row : rows) {
    json item = item_of(row);
    // Must come before the move below, which leaves item without its contents.
    lines.push_back(models::InvoiceItem::from_dict(item));
    items.push_back(std::move(item));
  }
  models::InvoiceFigures figures;
  try {
    figures = models::compute_figures(lines, {});
  } catch (const std::invalid_argument& e) {
    errors.push_back("Invoice " + invoice_ref + ": " + e.what());
    return std::nullopt;
  }
  const double total = figures.importe_total.to_double();

  const std::string type_code = upper_code(first_row.get("invoice_type"));
  const std::string invoice_type = type_code.empty() ? "F1" : type_code;
  // A total exactly at the limit gives no message.
  if (invoice_type == "F2" && total > F2_TICKET_LIMIT) {
    errors.push_back("Invoice " + invoice_ref + ": F2 total " + utils::format_2dp(total) +
                     " EUR exceeds the " + utils::format_fixed(F2_TICKET_LIMIT, 0) +
                     " EUR simplified-invoice limit (art. 4 RD 1619/2012) - check your activity "
                     "allows it, otherwise issue it as F1");
  }
  const std::string clave_raw = strip_label(first_row.get("clave_regimen"));
  // The fallbacks differ: a regime code that is no number becomes blank, while such a payment code
  // is kept as written. A blank payment type becomes "01", and "3" becomes "03".
  const std::string clave = clave_raw.empty() ? "" : two_digit_code(clave_raw).value_or("");
  const std::string pay_raw = strip_label(first_row.get("payment_type"));
  const std::string payment = pay_raw.empty() ? "01" : two_digit_code(pay_raw).value_or(pay_raw);

  // A missing due date is written as null, while blank text columns stay as empty strings.
  return json{{"invoice_ref", invoice_ref},
              {"recipient_nif", first_row.get("recipient_nif")},
              {"recipient_name", first_row.get("recipient_name")},
              {"recipient_address", first_row.get("recipient_address")},
              {"recipient_email", first_row.get("recipient_email")},
              {"issue_date", utils::isoformat(today)},
              {"due_date", due_date ? json(utils::isoformat(*due_date)) : json()},
              {"invoice_type", invoice_type},
              {"payment_type", payment},
              {"shipping_channel", lower_code(first_row.get("shipping_channel"))},
              {"recipient_type", lower_code(first_row.get("recipient_type"))},
              {"clave_regimen", clave},
              {"items", std::move(items)},
              {"subtotal", figures.subtotal.to_double()},
              {"total_vat", figures.total_vat.to_double()},
              {"total", total}};
}

}  // namespace qv::services
