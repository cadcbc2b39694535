// Unit prices, discount percentages, net prices and the gross and discount totals, printed so
// that they add up to the cent; and the number notations of the layouts.
#include <charconv>
#include <cmath>

#include "models/budget.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/amount_input.h"
#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

DiscountSummary summary_of(double subtotal, double total_discount) {
  const double base = utils::round2(subtotal);
  const double gross = utils::round2(subtotal + total_discount);
  return {gross, utils::round2(gross - base)};
}

}  // namespace

std::string fmt_unit(double value) {
  return utils::format_as_entered(value, utils::PRICE_DECIMALS);
}

std::string money_unit(double value) {
  // The signed value travels beside the digits of its absolute value, so the digits handed over
  // never hold a minus sign of their own.
  return doc_locale::money(value, "", fmt_unit(std::abs(value)));
}

DiscountSummary discount_summary(const models::Invoice& invoice) {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  // The sum is made in the type of the figures and converted to double only afterwards.
  return {(figures.subtotal + figures.total_discount).to_double(),
          figures.total_discount.to_double()};
}

DiscountSummary discount_summary(const models::Budget& budget) {
  return summary_of(budget.subtotal().as_double(), budget.total_discount().as_double());
}

std::string fmt_pct(double value) {
  // The result is HTML, not plain text: escaping it again would print the entity.
  if (value == 0) return "&nbsp;";
  return document_layout::general_number(value) + "%";
}

std::string dto_cells(const models::InvoiceItem& item, bool with_currency) {
  const double net = item.net_unit_price();
  return "<td class=\"num\">" + fmt_pct(item.discount) + "</td><td class=\"num\">" +
         (with_currency ? money_unit(net) : fmt_unit(net)) + "</td>";
}

namespace document_layout {

std::string general_number(double value) {
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, end.ptr);
}

std::string two_decimals(double value) { return utils::format_2dp(value); }

// Negating zero would give -0.0, which can print with a minus sign, so zero is passed as a plain
// 0.0.
std::string taken_off(double amount) { return doc_locale::money(amount == 0 ? 0.0 : -amount); }

// `min_decimals` pads and never cuts: with 2, the integer 3 gives "3.00", 2.5 gives "2.50" and
// 2.125 stays as it is.
std::string quantity_text(const models::Number& quantity, int min_decimals) {
  std::string text;
  if (quantity.is_integer()) {
    text = std::to_string(quantity.as_integer());
  } else {
    // The shortest fixed notation that reads back as the same number.
    char buffer[400];
    // Fixed notation of a double stays under 340 characters even for the smallest magnitudes, so
    // the buffer cannot run out.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, quantity.as_double(),
                                   std::chars_format::fixed);
    text.assign(buffer, end.ptr);
  }
  // Infinity and NaN print as words, which must not get a point and zeros appended.
  if (min_decimals <= 0 || !std::isfinite(quantity.as_double())) return text;
  std::size_t point = text.find('.');
  if (point == std::string::npos) {
    point = text.size();
    text += '.';
  }
  const std::size_t decimals = text.size() - point - 1;
  if (decimals < static_cast<std::size_t>(min_decimals)) {
    text.append(static_cast<std::size_t>(min_decimals) - decimals, '0');
  }
  return text;
}

std::string field_text(const json& value) {
  if (value.is_null()) return "";
  return utils::to_str(value);
}

std::string or_dash(std::string_view text) { return text.empty() ? "\u2014" : std::string(text); }

}  // namespace document_layout
}  // namespace qv::services
