/*
 * Gives the format readers their common tools: bounded XML loading, element lookup by local name,
 * conversion of text to amounts, dates and identifiers, and the checks and JSON form of a
 * ParsedInvoice. Element pointers refer into the tree that load_xml returns, so that document must
 * outlive them. Trouble takes two roads: ImportFailure with a reason code stops the read, while a
 * warning on the invoice lets it go on.
 */
#include "services/received/spending_import_common.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/amount_limits.h"
#include "utils/base64.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services::spending_import {
namespace {

std::string failure_message(const std::string& reason, const std::string& detail) {
  return detail.empty() ? reason : reason + ": " + detail;
}

// The character data before the first child element; none when there is no text node there.
std::optional<std::string> own_text(Element el) {
  std::optional<std::string> found;
  for (const xmlNode* node = el->children; node != nullptr; node = node->next) {
    // Text after a child element is not taken, but a comment between two text nodes does not end
    // the run, and both pieces are joined.
    if (node->type == XML_ELEMENT_NODE) break;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (!found) found.emplace();
      if (node->content != nullptr) *found += reinterpret_cast<const char*>(node->content);
    }
  }
  return found;
}

Decimal abs_of(const Decimal& value) { return value.is_negative() ? -value : value; }

// Ties go to the even cent: 0.125 becomes 0.12 and 0.135 becomes 0.14.
Decimal to_cent(const Decimal& value) { return value.quantize(-2, utils::Rounding::half_even); }

// The number `dec` reads; none when blank or unreadable.
OptDecimal lenient_decimal(std::string_view value) {
  std::string cleaned = utils::strip(value);
  std::erase(cleaned, ' ');
  if (cleaned.empty()) return std::nullopt;
  // With both marks present the later one is the decimal mark, so "1.234,56" and "1,234.56" both
  // become 1234.56. A single kind is taken as the decimal mark: "12,5" is 12.5 and "1,234" is
  // 1.234.
  const std::size_t comma = cleaned.rfind(',');
  const std::size_t point = cleaned.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) {
    if (comma > point) {
      std::erase(cleaned, '.');
      std::replace(cleaned.begin(), cleaned.end(), ',', '.');
    } else {
      std::erase(cleaned, ',');
    }
  } else {
    std::replace(cleaned.begin(), cleaned.end(), ',', '.');
  }
  return Decimal::parse(cleaned);
}

bool in_bounds(const Decimal& value) { return utils::amount_in_range(value.to_double()); }

}  // namespace

bool is_vat_scheme(std::string_view scheme) {
  return std::find(std::begin(VAT_SCHEMES), std::end(VAT_SCHEMES), scheme) != std::end(VAT_SCHEMES);
}

// The base class is initialised first, so the message is built while reason and detail still hold
// their text; the moves into the members come after.
ImportFailure::ImportFailure(std::string reason, std::string detail)
    : std::runtime_error(failure_message(reason, detail)),
      reason_(std::move(reason)),
      detail_(std::move(detail)) {}

json Party::to_dict() const {
  return json{{"name", name},       {"tax_id", tax_id}, {"country", country},
              {"address", address}, {"city", city},     {"postal_code", postal_code},
              {"email", email}};
}

json Line::to_dict() const {
  return json{{"description", description},    {"quantity", num(quantity)},
              {"unit_price", num(unit_price)}, {"net", num(net)},
              {"vat_category", vat_category},  {"vat_rate", num(vat_rate)}};
}

json TaxSubtotal::to_dict() const {
  return json{{"category", category},  {"rate", num(rate)}, {"base", num(base)},
              {"amount", num(amount)}, {"scheme", scheme},  {"exemption_reason", exemption_reason}};
}

// Gives the size in place of the bytes, which stay out of the JSON.
json Attachment::to_dict() const {
  return json{{"filename", filename}, {"mime", mime}, {"size", data.size()}};
}

void ParsedInvoice::warn(std::string code, std::string detail) {
  warnings.push_back({std::move(code), std::move(detail)});
}

// Without a breakdown the stated tax total is the answer. With one, rows of other schemes are left
// out, so the result can differ from tax_total, and a breakdown with no VAT row gives zero.
Decimal ParsedInvoice::vat_total() const {
  if (tax_breakdown.empty()) return tax_total;
  Decimal sum = ZERO;
  for (const auto& row : tax_breakdown) {
    if (is_vat_scheme(row.scheme)) sum += row.amount;
  }
  return sum;
}

Decimal ParsedInvoice::surcharge_total() const {
  Decimal sum = ZERO;
  for (const auto& row : tax_breakdown) {
    if (row.scheme == "RE") sum += row.amount;
  }
  return sum;
}

// Picks the VAT row with the largest base, compared without sign so that negative bases of a
// credit note count too; on a tie the earlier row stays. Bases of 100 at 21 % and -300 at 10 %
// give 10.
OptDecimal ParsedInvoice::main_rate() const {
  const TaxSubtotal* largest = nullptr;
  for (const auto& row : tax_breakdown) {
    if (!is_vat_scheme(row.scheme)) continue;
    if (largest == nullptr || abs_of(row.base) > abs_of(largest->base)) largest = &row;
  }
  if (largest != nullptr) return largest->rate.value_or(ZERO);
  if (net_total.is_zero()) return std::nullopt;
  // With no VAT row the rate is worked out from the totals: tax 42 on net 200 gives 21.00. The
  // test above keeps zero from being the divisor.
  return to_cent(tax_total * 100 / net_total);
}

json ParsedInvoice::to_dict() const {
  json out = json::object();
  out["format"] = format;
  out["profile"] = profile;
  out["doc_type"] = doc_type;
  out["number"] = number;
  out["issue_date"] = issue_date;
  out["due_date"] = due_date;
  out["tax_point_date"] = tax_point_date;
  out["corrected_number"] = corrected_number;
  out["note"] = note;
  out["category"] = category;
  out["supplier"] = supplier.to_dict();
  out["buyer"] = buyer.to_dict();
  out["currency"] = currency;
  out["tax_currency"] = tax_currency;
  out["lines"] = json::array();
  for (const auto& line : lines) out["lines"].push_back(line.to_dict());
  out["tax_breakdown"] = json::array();
  for (const auto& row : tax_breakdown) out["tax_breakdown"].push_back(row.to_dict());
  out["allowances"] = num(allowances);
  out["charges"] = num(charges);
  out["net_total"] = num(net_total);
  out["tax_total"] = num(tax_total);
  out["tax_total_in_tax_currency"] = num(tax_total_in_tax_currency);
  out["grand_total"] = num(grand_total);
  out["withholding"] = num(withholding);
  out["withholding_rate"] = num(withholding_rate);
  out["prepaid"] = num(prepaid);
  out["payable"] = num(payable);
  out["main_rate"] = num(main_rate());
  out["iban"] = iban;
  out["bic"] = bic;
  out["payment_means"] = payment_means;
  out["payment_terms"] = payment_terms;
  out["order_reference"] = order_reference;
  out["buyer_reference"] = buyer_reference;
  out["attachments"] = json::array();
  for (const auto& attachment : attachments) out["attachments"].push_back(attachment.to_dict());
  out["warnings"] = json::array();
  for (const auto& warning : warnings) {
    out["warnings"].push_back(json{{"code", warning.code}, {"detail", warning.detail}});
  }
  return out;
}

utils::XmlDocument load_xml(std::string_view data) {
  // Tested before any parsing. Because options.huge lifts libxml2's built-in limits, MAX_XML_BYTES
  // is what bounds the input.
  if (data.size() > MAX_XML_BYTES) throw ImportFailure("too_large");
  utils::XmlParseOptions options;
  options.max_bytes = MAX_XML_BYTES;
  // Attachments of up to 15 MiB exceed libxml2's limit on one text node.
  options.huge = true;
  try {
    return utils::parse_xml(data, options);
  } catch (const utils::XmlParseError& e) {
    switch (e.kind()) {
      case utils::XmlErrorKind::too_large:
        throw ImportFailure("too_large");
      case utils::XmlErrorKind::dtd:
        throw ImportFailure("doctype_not_allowed");
      case utils::XmlErrorKind::malformed:
        break;
    }
    throw ImportFailure("malformed_xml", e.what());
  }
}

std::string xml_text(std::string_view data) {
  // Valid UTF-8 goes back without being parsed, its XML declaration included and just a byte order
  // mark removed. Other input goes through load_xml and can fail with its reasons.
  if (utils::is_valid_utf8(data)) {
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    return std::string(data);
  }
  const utils::XmlDocument doc = load_xml(data);
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
  xmlSaveDoc(save, doc.get());
  // Closing flushes what the save context still holds, so it must come before the buffer is read.
  xmlSaveClose(save);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

std::string local(Element el) {
  return el != nullptr && el->name != nullptr ? reinterpret_cast<const char*>(el->name) : "";
}

std::string namespace_uri(Element el) {
  if (el == nullptr || el->ns == nullptr || el->ns->href == nullptr) return "";
  return reinterpret_cast<const char*>(el->ns->href);
}

// Goes down one level per name and takes the first match at each, without turning back: if the
// first A has no B but a second A has one, the path A, B gives null. No names gives el itself. The
// namespace is not compared.
Element child(Element el, Names names) {
  for (const std::string_view name : names) {
    if (el == nullptr) return nullptr;
    const xmlNode* found = nullptr;
    for (const xmlNode* node = el->children; node != nullptr; node = node->next) {
      if (node->type == XML_ELEMENT_NODE && local(node) == name) {
        found = node;
        break;
      }
    }
    el = found;
  }
  return el;
}

std::vector<Element> children(Element el, Names names) {
  std::vector<Element> found;
  if (el == nullptr || names.size() == 0) return found;
  Element parent = el;
  // The steps before the last follow the first match; the last name collects its siblings in
  // document order. The loop looks one past its iterator, which is why an empty path returned
  // earlier.
  for (auto it = names.begin(); it + 1 != names.end(); ++it) parent = child(parent, {*it});
  if (parent == nullptr) return found;
  const std::string_view last = *(names.end() - 1);
  for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && local(node) == last) found.push_back(node);
  }
  return found;
}

std::optional<std::string> attribute(Element el, const char* name) {
  if (el == nullptr) return std::nullopt;
  // xmlGetNoNsProp returns an allocated copy that has to be freed with xmlFree. An attribute that
  // is present but empty gives "" and not none.
  xmlChar* value = xmlGetNoNsProp(el, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// The fallback serves a missing element and one without a text node; a text node that strips to
// nothing gives "" instead.
std::string text(Element el, Names names, std::string_view fallback) {
  const Element node = names.size() == 0 ? el : child(el, names);
  if (node == nullptr) return std::string(fallback);
  const std::optional<std::string> own = own_text(node);
  return own ? utils::strip(*own) : std::string(fallback);
}

// Blank, unreadable and out-of-range values give the fallback, where optional_amount throws for
// the last two.
OptDecimal dec(std::string_view value, OptDecimal fallback) {
  const OptDecimal parsed = lenient_decimal(value);
  return parsed && in_bounds(*parsed) ? parsed : fallback;
}

OptDecimal optional_amount(Element el, Names names) {
  const std::string written = text(el, names);
  if (written.empty()) return std::nullopt;
  const OptDecimal value = lenient_decimal(written);
  // Text is present here, so a bad value must not pass as absent, which amount would turn into
  // zero. The failure names the element and quotes up to 40 characters.
  if (!value || !in_bounds(*value)) {
    const std::string name(names.size() == 0 ? std::string_view(local(el)) : *(names.end() - 1));
    throw ImportFailure(value ? "amount_out_of_bounds" : "unreadable_amount",
                        name + ": " + utils::first_chars(written, 40));
  }
  return value;
}

Decimal amount(Element el, Names names) { return optional_amount(el, names).value_or(ZERO); }

// optional_amount bounds each value on its own, but a sum such as the allowances over many entries
// can still leave the range. The first total outside it throws.
void check_totals(const ParsedInvoice& inv) {
  const std::pair<const char*, const Decimal*> totals[] = {
      {"allowances", &inv.allowances},   {"charges", &inv.charges},
      {"net_total", &inv.net_total},     {"tax_total", &inv.tax_total},
      {"grand_total", &inv.grand_total}, {"payable", &inv.payable}};
  for (const auto& [name, value] : totals) {
    if (!in_bounds(*value)) {
      throw ImportFailure("amount_out_of_bounds",
                          std::string(name) + ": " + utils::first_chars(value->to_string(), 40));
    }
  }
}

// Goes by shape and does not test the calendar: "2024-03-15T10:00" is cut to ten characters,
// "20240315" gets hyphens, and "15/03/2024" is read day first. Other text comes back stripped, so
// the result need not be a date.
std::string iso_date(std::string_view value) {
  const std::string v = utils::strip(value);
  const std::u32string points = utils::decode_utf8(v);
  if (points.size() >= 10 && points[4] == U'-' && points[7] == U'-') {
    return utils::first_chars(v, 10);
  }
  if (v.size() == 8 &&
      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2);
  }
  std::string dashed = v;
  std::replace(dashed.begin(), dashed.end(), '/', '-');
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = dashed.find('-', start)) != std::string::npos; start = pos + 1) {
    parts.push_back(dashed.substr(start, pos - start));
  }
  parts.push_back(dashed.substr(start));
  if (parts.size() == 3 && utils::char_count(parts[0]) == 2 && utils::char_count(parts[2]) == 4) {
    return parts[2] + "-" + parts[1] + "-" + parts[0];
  }
  return v;
}

// Spaces and hyphens go before the length test, since 11 characters means "ES" plus a
// nine-character number: "es-b1234567 8" becomes "B12345678". With a country other than ES the
// prefix stays.
std::string normalize_tax_id(std::string_view tax_id, std::string_view country) {
  std::string id = utils::upper(utils::remove_spaces(tax_id));
  std::erase(id, '-');
  const std::string land = utils::upper(country);
  if (id.starts_with("ES") && utils::char_count(id) == 11 && (land.empty() || land == "ES")) {
    id.erase(0, 2);
  }
  return id;
}

// The series goes in front unless the number already holds it: "2024" and "15" give "2024-15",
// while "2024" and "2024/15" give "2024/15".
std::string join_number(std::string_view series, std::string_view number) {
  const std::string s = utils::strip(series);
  const std::string n = utils::strip(number);
  if (s.empty() || n.find(s) != std::string::npos) return n;
  return s + "-" + n;
}

json num(const OptDecimal& value) {
  if (!value) return nullptr;
  return value->to_double();
}

std::string_view decode_attachment(std::string_view text, std::string& bytes) {
  // Text never has more characters than bytes, so the full count runs just when the byte size is
  // over the limit.
  if (text.size() > MAX_ATTACHMENT_TEXT && utils::char_count(text) > MAX_ATTACHMENT_TEXT) {
    return "attachment_too_large";
  }
  std::string compact;
  compact.reserve(text.size());
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t point) {
    // Base64 is often wrapped over lines, so white space is dropped. Ill-formed bytes arrive as a
    // negative point and are kept for the decoder to judge.
    if (point < 0 || !utils::is_space(static_cast<char32_t>(point))) {
      compact.append(text.substr(begin, end - begin));
    }
    return true;
  });
  std::optional<std::string> decoded = utils::base64_decode(compact);
  if (!decoded) return "attachment_unreadable";
  bytes = std::move(*decoded);
  return "";
}

// Empty content gives no attachment and no warning. Content that fails to decode is left out with
// a warning, so it does not cost the invoice.
std::optional<Attachment> embedded_attachment(ParsedInvoice& inv, std::string_view content,
                                              const std::string& filename, const std::string& id,
                                              const std::string& mime) {
  if (content.empty()) return std::nullopt;
  std::string bytes;
  const std::string_view problem = decode_attachment(content, bytes);
  if (!problem.empty()) {
    inv.warn(std::string(problem), filename);
    return std::nullopt;
  }
  const std::string name = !filename.empty() ? filename : !id.empty() ? id : "attachment";
  return Attachment{name, mime, std::move(bytes)};
}

bool off(const Decimal& expected, const Decimal& found) {
  return abs_of(expected - found) > TOLERANCE;
}

// Adds warnings and changes no amount. Absent totals arrive as zero, so the grand total and
// payable checks are skipped at zero. An exception ends the remaining checks and is itself
// recorded as a warning.
void check_arithmetic(ParsedInvoice& inv) {
  const auto pair = [](const Decimal& a, const Decimal& b) {
    return a.to_string() + " != " + b.to_string();
  };
  try {
    if (!inv.lines.empty() && inv.line_total) {
      Decimal sum = ZERO;
      for (const auto& line : inv.lines) sum += line.net;
      if (off(sum, *inv.line_total)) inv.warn("BR-CO-10", pair(sum, *inv.line_total));
    }
    if (inv.line_total) {
      // Lines of 1000 less allowances of 50 plus charges of 20 call for a net total of 970.
      const Decimal computed = *inv.line_total - inv.allowances + inv.charges;
      if (off(computed, inv.net_total)) inv.warn("BR-CO-13", pair(computed, inv.net_total));
    }
    if (!inv.tax_breakdown.empty()) {
      Decimal sum = ZERO;
      for (const auto& row : inv.tax_breakdown) sum += row.amount;
      if (off(sum, inv.tax_total)) inv.warn("BR-CO-14", pair(sum, inv.tax_total));
      for (const auto& row : inv.tax_breakdown) {
        if (!row.rate) continue;
        // Rounded to the cent before comparing: 99.99 at 21 % is 20.9979, so 21.00 is expected.
        const Decimal expected = to_cent(row.base * *row.rate / 100);
        if (off(expected, row.amount)) {
          inv.warn("tax_rate_mismatch", row.rate->to_string() + "%: " + pair(row.amount, expected));
        }
      }
    }
    if (!inv.grand_total.is_zero()) {
      const Decimal computed = inv.net_total + inv.tax_total;
      if (off(computed, inv.grand_total)) inv.warn("BR-CO-15", pair(computed, inv.grand_total));
    }
    if (!inv.payable.is_zero()) {
      const Decimal computed = inv.grand_total - inv.prepaid + inv.rounding - inv.withholding;
      // The payable amount may be stated after or before withholding: with a grand total of 121
      // and 15 withheld, both 106 and 121 pass.
      if (off(computed, inv.payable) && off(computed + inv.withholding, inv.payable)) {
        inv.warn("BR-CO-16", pair(computed, inv.payable));
      }
    }
    if (inv.number.empty()) inv.warn("no_number");
    if (inv.issue_date.empty()) inv.warn("no_issue_date");
    // Either a name or a tax ID is enough; the warning needs both to be missing.
    if (inv.supplier.tax_id.empty() && inv.supplier.name.empty()) inv.warn("no_supplier");
  } catch (const std::exception& e) {
    inv.warn("check_failed", e.what());
  }
}

}  // namespace qv::services::spending_import
