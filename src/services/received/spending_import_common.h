// What every reader of received invoices shares: the parsed-invoice record, the refusal with a
// reason code, the safe XML loader, the lenient tree and value helpers, and the arithmetic checks
// run on each e-invoice read.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/decimal.h"
#include "utils/json_fwd.h"
#include "utils/xml_parse.h"

struct _xmlNode;

namespace qv::services::spending_import {

using utils::Decimal;
using OptDecimal = std::optional<Decimal>;
using Element = const _xmlNode*;
using Names = std::initializer_list<std::string_view>;

inline constexpr std::size_t MAX_XML_BYTES = 20971520;
inline constexpr std::size_t MAX_ATTACHMENT_BYTES = 15728640;
// Longest Base64 text that can hold an attachment of MAX_ATTACHMENT_BYTES.
inline constexpr std::size_t MAX_ATTACHMENT_TEXT = MAX_ATTACHMENT_BYTES * 4 / 3 + 4;
inline const Decimal ZERO = 0;
inline const Decimal CENT = *Decimal::parse("0.01");
inline const Decimal TOLERANCE = *Decimal::parse("0.02");
inline constexpr std::string_view DOC_INVOICE = "invoice";
inline constexpr std::string_view DOC_CREDIT_NOTE = "credit_note";
inline constexpr std::string_view DOC_CORRECTIVE = "corrective";
inline constexpr std::string_view VAT_SCHEMES[] = {"VAT", "IGIC", "IPSI"};

bool is_vat_scheme(std::string_view scheme);

// A document that cannot be read: a stable reason code and what qualifies it.
class ImportFailure : public std::runtime_error {
 public:
  explicit ImportFailure(std::string reason, std::string detail = "");
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

struct Party {
  std::string name;
  std::string tax_id;
  std::string country;
  std::string address;
  std::string city;
  std::string postal_code;
  std::string email;

  json to_dict() const;
};

struct Line {
  std::string description;
  Decimal quantity = ZERO;
  Decimal unit_price = ZERO;
  Decimal net = ZERO;
  std::string vat_category;
  OptDecimal vat_rate;

  json to_dict() const;
};

struct TaxSubtotal {
  std::string category = "S";
  OptDecimal rate;
  Decimal base = ZERO;
  Decimal amount = ZERO;
  std::string scheme = "VAT";
  std::string exemption_reason;

  json to_dict() const;
};

struct Attachment {
  std::string filename;
  std::string mime;
  std::string data;

  json to_dict() const;
};

struct Warning {
  std::string code;
  std::string detail;
};

struct ParsedInvoice {
  std::string format;
  std::string profile;
  std::string doc_type = std::string(DOC_INVOICE);
  std::string number;
  std::string issue_date;
  std::string due_date;
  std::string tax_point_date;
  std::string corrected_number;
  std::string note;
  std::string category;
  Party supplier;
  Party buyer;
  std::string currency = "EUR";
  std::string tax_currency;
  std::vector<Line> lines;
  std::vector<TaxSubtotal> tax_breakdown;
  Decimal allowances = ZERO;
  Decimal charges = ZERO;
  OptDecimal line_total;
  Decimal net_total = ZERO;
  Decimal tax_total = ZERO;
  OptDecimal tax_total_in_tax_currency;
  Decimal grand_total = ZERO;
  Decimal withholding = ZERO;
  OptDecimal withholding_rate;
  Decimal prepaid = ZERO;
  Decimal rounding = ZERO;
  Decimal payable = ZERO;
  std::string iban;
  std::string bic;
  std::string payment_means;
  std::string payment_terms;
  std::string order_reference;
  std::string buyer_reference;
  std::vector<Attachment> attachments;
  std::vector<Warning> warnings;
  std::string raw_xml;

  void warn(std::string code, std::string detail = "");
  // VAT-type tax without the equivalence surcharge; the stated tax total without a breakdown.
  Decimal vat_total() const;
  Decimal surcharge_total() const;
  // The rate of the VAT row with the largest absolute base, else the effective rate of the
  // totals (to the cent, halves to even), none when the net total is zero.
  OptDecimal main_rate() const;
  json to_dict() const;
};

// Parses outside XML within MAX_XML_BYTES, refusing any DOCTYPE or ENTITY: ImportFailure
// "too_large", "doctype_not_allowed" or "malformed_xml" (with the parser's message).
utils::XmlDocument load_xml(std::string_view data);
// The document as UTF-8 text: the bytes without a byte-order mark when they are UTF-8, else the
// loaded tree written back without an XML declaration.
std::string xml_text(std::string_view data);

// Element names and walks by local name along direct children; a null element gives null, an
// empty list or the fallback.
std::string local(Element el);
std::string namespace_uri(Element el);
Element child(Element el, Names names = {});
std::vector<Element> children(Element el, Names names);
std::optional<std::string> attribute(Element el, const char* name);
// The stripped text before the first child element, or `fallback` when there is none.
std::string text(Element el, Names names = {}, std::string_view fallback = "");
// A lenient exact decimal: blanks and inner spaces dropped, a decimal comma or grouped
// thousands ("1.234,56", "1,234.56") read; `fallback` for anything unreadable and for a number
// not below 10^12 (a rate of 1E+309 is no rate).
OptDecimal dec(std::string_view value, OptDecimal fallback = ZERO);
// An amount element: none (`amount`: ZERO) when it is missing or blank. Text that `dec` cannot
// read ("1E+30000000", "n/a") throws ImportFailure "unreadable_amount" naming the element, as it
// would otherwise count as zero; a number not below 10^12 ("1E+309") throws
// "amount_out_of_bounds" the same way, as no book or record holds it.
OptDecimal optional_amount(Element el, Names names = {});
Decimal amount(Element el, Names names = {});
// Refuses, as "amount_out_of_bounds" naming the total, a record whose totals are not all below
// 10^12 in magnitude: those a format derives (from its lines, allowances and charges, or its tax
// bases) are bounded as the amounts it reads are.
void check_totals(const ParsedInvoice& inv);
// "YYYY-MM-DD" from an ISO date or date-time, "YYYYMMDD", "DD-MM-YYYY" or "DD/MM/YYYY"; any
// other text comes back stripped.
std::string iso_date(std::string_view value);
// Upper case without white space or hyphens; the "ES" prefix of an 11-character Spanish ID
// dropped when the country is Spain (or blank).
std::string normalize_tax_id(std::string_view tax_id, std::string_view country);
// The number with its series in front, unless the number already holds it.
std::string join_number(std::string_view series, std::string_view number);
// A decimal for the page: the nearest double, null for none.
json num(const OptDecimal& value);

// Decodes an embedded file's Base64 text (white space anywhere ignored) into `bytes`: the
// empty text, or the warning code "attachment_too_large" (text longer than MAX_ATTACHMENT_TEXT
// code points, never decoded) or "attachment_unreadable" (not strict Base64).
std::string_view decode_attachment(std::string_view text, std::string& bytes);
// The file a document embeds as Base64 `content`, named by `filename`, else `id`, else
// "attachment"; none for empty content, and none with the warning on `inv` when it cannot be
// decoded.
std::optional<Attachment> embedded_attachment(ParsedInvoice& inv, std::string_view content,
                                              const std::string& filename, const std::string& id,
                                              const std::string& mime);

// Whether two amounts differ by more than TOLERANCE.
bool off(const Decimal& expected, const Decimal& found);
// Holds a read e-invoice against its sum, rate and presence rules; adds warnings only.
void check_arithmetic(ParsedInvoice& inv);

}  // namespace qv::services::spending_import
