// What the pieces of the UBL builder share: namespaces, level identifiers, code tables, the
// prepared line, and the value formats and element makers that turn exact decimals, dates and
// the document currency into element text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/number.h"
#include "utils/datetime.h"
#include "utils/decimal.h"
#include "utils/xml_writer.h"

namespace qv::models {
struct InvoiceItem;
}  // namespace qv::models

namespace qv::services::ubl_service {

using utils::Decimal;
using utils::XmlElement;

inline constexpr std::string_view NS_INVOICE =
    "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";
inline constexpr std::string_view NS_CAC =
    "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2";
inline constexpr std::string_view NS_CBC =
    "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2";

inline constexpr std::string_view PEPPOL_CUSTOMIZATION =
    "urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0";
inline constexpr std::string_view PEPPOL_PROFILE = "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0";
inline constexpr std::string_view EN16931_CUSTOMIZATION = "urn:cen.eu:en16931:2017";

// The document currency when the locale names none.
inline constexpr std::string_view CURRENCY = "EUR";

// Electronic-address schemes (EAS).
inline constexpr std::string_view SPAIN_EAS = "9920";
inline constexpr std::string_view EMAIL_EAS = "EM";

// Payment types to UNCL 4461 payment means; bank transfer ("01") is not among them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> PAYMENT_MEANS = {{
    {"02", "10"},
    {"03", "48"},
    {"04", "59"},
    {"05", "68"},
}};
inline constexpr std::string_view TRANSFER_WITH_IBAN = "58";
inline constexpr std::string_view NOT_DEFINED = "1";

// The row of PAYMENT_MEANS for a payment type, or none.
std::optional<std::string_view> payment_means_code(std::string_view payment_type);

// An operation without ordinary VAT: tax category (UNCL 5305), VATEX code, reason.
struct Exemption {
  std::string_view operation;
  std::string_view category;
  std::string_view reason_code;
  std::string_view reason;
};
inline constexpr std::array<Exemption, 9> EXEMPT = {{
    {"S2", "AE", "VATEX-EU-AE", "Inversión del sujeto pasivo"},
    {"E1", "E", "", "Exenta por el artículo 20 de la Ley del IVA"},
    {"E2", "G", "VATEX-EU-G", "Exportación exenta (artículo 21 de la Ley del IVA)"},
    {"E3", "E", "", "Exenta por el artículo 22 de la Ley del IVA"},
    {"E4", "E", "", "Exenta por los artículos 23 y 24 de la Ley del IVA"},
    {"E5", "K", "VATEX-EU-IC", "Entrega intracomunitaria exenta (artículo 25 de la Ley del IVA)"},
    {"E6", "E", "", "Exenta por otros motivos"},
    {"N1", "O", "VATEX-EU-O", "No sujeta (artículos 7 y 14 de la Ley del IVA)"},
    {"N2", "O", "VATEX-EU-O", "No sujeta por las reglas de localización"},
}};

// The row of EXEMPT for an operation code (compared exactly), or null.
const Exemption* exemption_for(std::string_view operation);

// One invoice line prepared for the document; `item` outlives it.
struct Line {
  const models::InvoiceItem* item = nullptr;
  Decimal quantity;
  Decimal price;
  Decimal gross;      // cents
  Decimal allowance;  // gross - net
  Decimal net;        // cents
  std::string category;
  std::optional<Decimal> percent;  // none for category "O"
};

// A record value as an exact decimal: zero gives 0, an integer its digits, a double its
// shortest text. Throws std::invalid_argument for NaN and infinities.
Decimal dec(double value);
Decimal dec(const models::Number& value);

// To cents (utils::round_cents), positionally: "2.00", never an exponent.
std::string money(const Decimal& value);
// Trailing zeros removed, positional, "0" for any zero: "2.5", "10", "0.00000015".
std::string plain(const Decimal& value);
// "YYYY-MM-DD" of a date-time; empty for none.
std::string iso(const utils::DateTime& value);
std::string iso(const std::optional<utils::DateTime>& value);

using Attributes = std::vector<std::pair<std::string, std::string>>;
// A new last child of `parent` in the cbc namespace with this text (valid until the next child
// is appended to `parent`).
XmlElement& cbc(XmlElement& parent, std::string_view tag, std::string text,
                Attributes attributes = {});
// A new empty last child of `parent` in the cac namespace.
XmlElement& cac(XmlElement& parent, std::string_view tag);
// The document currency: the current locale's, else CURRENCY.
std::string currency();
// cbc with the money text of `value` and currencyID.
XmlElement& amount(XmlElement& parent, std::string_view tag, const Decimal& value);

}  // namespace qv::services::ubl_service
