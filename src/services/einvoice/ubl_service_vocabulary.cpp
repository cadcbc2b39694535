/*
 * Holds the shared lookups and formatters with which the UBL builder turns stored values into
 * element text. Amounts pass from a record value through dec to an exact Decimal, then through
 * money to text, and amount attaches the currency when it adds the element.
 */
#include "services/einvoice/ubl_service_vocabulary.h"

#include <fmt/format.h>

#include "services/doc_locale/doc_locale.h"
#include "utils/money.h"

namespace qv::services::ubl_service {

// A type outside the table gives no value and leaves the choice to the caller: "04" gives "59",
// while "01" gives none.
std::optional<std::string_view> payment_means_code(std::string_view payment_type) {
  for (const auto& [type, code] : PAYMENT_MEANS) {
    if (type == payment_type) return code;
  }
  return std::nullopt;
}

// The pointer refers to a row of the constant table, so it stays valid for the whole run and must
// not be freed.
const Exemption* exemption_for(std::string_view operation) {
  for (const auto& row : EXEMPT) {
    if (row.operation == operation) return &row;
  }
  return nullptr;
}

Decimal dec(double value) {
  // Negative zero also compares equal to 0, so it becomes a plain zero here.
  if (value == 0) return Decimal();
  return Decimal::from_double(value);
}

Decimal dec(const models::Number& value) {
  // Integers skip the double conversion, which would lose digits above 2^53.
  if (value.is_integer()) return Decimal(value.as_integer());
  return dec(value.as_double());
}

std::string money(const Decimal& value) { return utils::round_cents(value).to_plain(); }

std::string plain(const Decimal& value) {
  std::string text = value.normalize().to_plain();
  // A negative zero would otherwise print its sign.
  if (text == "-0" || text.empty()) return "0";
  return text;
}

std::string iso(const utils::DateTime& value) {
  return fmt::format("{:04d}-{:02d}-{:02d}", value.year, value.month, value.day);
}

std::string iso(const std::optional<utils::DateTime>& value) {
  return value ? iso(*value) : std::string();
}

XmlElement& cbc(XmlElement& parent, std::string_view tag, std::string text, Attributes attributes) {
  XmlElement& element = parent.add("cbc:" + std::string(tag), std::move(text));
  element.attributes = std::move(attributes);
  return element;
}

XmlElement& cac(XmlElement& parent, std::string_view tag) {
  return parent.add("cac:" + std::string(tag));
}

std::string currency() {
  std::string code = doc_locale::current().currency;
  return code.empty() ? std::string(CURRENCY) : code;
}

// With no locale currency, 2.5 becomes the text "2.50" with currencyID "EUR".
XmlElement& amount(XmlElement& parent, std::string_view tag, const Decimal& value) {
  std::string text = money(value);
  return cbc(parent, tag, std::move(text), {{"currencyID", currency()}});
}

}  // namespace qv::services::ubl_service
