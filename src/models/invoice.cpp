/*
 * Reads invoices from dictionaries and writes them back, with the readers for codes, dates and
 * invoice references that this takes. from_dict collects the values in an InvoiceFields and hands
 * it to the constructor, which stamps a generation time when none was read. Most text fields pass
 * through `kept` both on reading and on writing. to_dict computes the figures once and takes line
 * amounts, withholding and totals from them. Unreadable dates and unknown codes fall back to
 * defaults, while items of the wrong kind throw.
 */
#include "models/invoice.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include "models/record_values.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::models {
namespace {

auto log() { return utils::get_logger("models.invoice"); }

// The printed form of a value in a log line: text between single quotes (double quotes when
// it holds a single quote and no double one), with backslash escapes; any other value as it
// prints.
std::string quoted(const json& value) {
  if (!value.is_string()) return utils::to_str(value);
  const auto& text = value.get_ref<const std::string&>();
  // The text it's goes between double quotes with nothing escaped; a text holding both kinds of
  // quote stays in single quotes, with its single ones escaped.
  char quote =
      text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  // Read as unsigned so that the bytes of non-ASCII UTF-8 text, 0x80 and above, do not turn
  // negative, pass the `< 0x20` test and get escaped.
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      // Escaping line breaks keeps the log entry on one line whatever the stored text holds.
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: for byte 0x1b these are 1 and 11, which gives \x1b.
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::vector<InvoiceItem> read_items(const json& data) {
  std::vector<InvoiceItem> items;
  const json* value = find_key(data, "items");
  // A missing key means no lines; a present null is neither a list nor one of the empty forms
  // accepted below, so it throws.
  if (!value) return items;
  if (value->is_array()) {
    for (const json& element : *value) items.push_back(InvoiceItem::from_dict(element));
    return items;
  }
  // Empty text or an empty dictionary holds no lines; any other value is not a list of lines.
  if (value->is_object() && value->empty()) return items;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return items;
  throw std::invalid_argument("items must be a list, not " + std::string(value->type_name()));
}

// The fields that decide equality. A new field has to be added here to count, and `kept` is not
// among them, so invoices differing only in the kept form of a text are equal. The tuple holds
// references and must not outlive the invoice.
auto identity(const Invoice& i) {
  return std::tie(i.invoice_number, i.invoice_series, i.issue_date, i.due_date, i.issuer,
                  i.recipient, i.items, i.banking, i.invoice_type, i.record_type, i.description,
                  i.generation_timestamp, i.timezone_offset, i.payment_type,
                  i.original_invoice_series, i.original_invoice_number, i.rectification_reason,
                  i.original_invoice_date, i.replaced_invoices, i.logo_path, i.irpf_rate,
                  i.recipient_type, i.facturae_data, i.emitter_source, i.tercero_name,
                  i.tercero_nif, i.environment, i.clave_regimen, i.subsanacion, i.figures_rule,
                  i.previous_invoice_number, i.previous_invoice_date);
}

}  // namespace

// Reads one code of a closed set. Missing, empty and unknown values give the fallback, and a
// non-empty value that is not text throws. The text is stripped and lower-cased before comparing,
// so " Tercero " reads as "tercero"; `accepted` must therefore be listed in lower case.
std::string read_code(const json& data, std::string_view key, std::string_view fallback,
                      std::initializer_list<std::string_view> accepted) {
  const json* value = find_key(data, key);
  if (!value || is_empty(*value)) return std::string(fallback);
  if (!value->is_string()) {
    throw std::invalid_argument(std::string(key) + " must be text, not " +
                                std::string(value->type_name()));
  }
  // Only ASCII letters can lower-case into the accepted codes.
  std::string code = utils::ascii_lower(utils::strip(value->get_ref<const std::string&>()));
  for (std::string_view candidate : accepted) {
    if (code == candidate) return code;
  }
  return std::string(fallback);
}

// Gives a two-digit code from "01" to "20", or "" for whatever does not fit, without failing. "7"
// and "007" both become "07", while "0", "21" and "1a" become "".
std::string read_clave_regimen(const json* value) {
  if (!value || is_empty(*value)) return "";
  std::string text = utils::strip(text_form(*value));
  if (text.empty()) return "";
  int number = 0;
  for (char c : text) {
    if (!utils::is_ascii_digit(c)) return "";
    // The cap keeps a long run of digits from overflowing the int: "9999" goes 9, 99, then 999
    // capped to 100, and stays at 100, which the range test below refuses.
    number = std::min(number * 10 + (c - '0'), 100);  // anything above 20 is out of range
  }
  if (number < 1 || number > 20) return "";
  return (number < 10 ? "0" : "") + std::to_string(number);
}

Invoice::Invoice(InvoiceFields fields) : InvoiceFields(std::move(fields)) {
  // A time already recorded is kept. Otherwise the timestamp and the offset come from the same
  // clock reading, so they agree around a daylight-saving change; an offset supplied without a
  // timestamp is replaced.
  if (!generation_timestamp) {
    utils::DateTime now = utils::now_madrid();
    generation_timestamp = RecordTimestamp(now);
    timezone_offset = utils::madrid_offset_string(now);
  }
}

std::string Invoice::full_invoice_number() const {
  return invoice_series.empty() ? invoice_number : invoice_series + "-" + invoice_number;
}

// Series "A" and number "7" give "A-7"; with one part missing the other stands alone, and with
// both missing the result is "", which linked_invoices drops.
std::string Invoice::original_full_number() const {
  if (!original_invoice_series.empty() && !original_invoice_number.empty()) {
    return original_invoice_series + "-" + original_invoice_number;
  }
  return original_invoice_number.empty() ? original_invoice_series : original_invoice_number;
}

std::vector<InvoiceReference> Invoice::linked_invoices() const {
  std::vector<InvoiceReference> candidates;
  // The type decides which fields count: any R type yields the single original invoice, F3 the
  // replaced ones, and other types none, even when those fields are filled.
  if (invoice_type.starts_with("R")) {
    candidates.push_back({original_full_number(), original_invoice_date});
  } else if (invoice_type == "F3") {
    candidates = replaced_invoices;
  }
  // A reference needs both number and date. The result can thus be shorter than replaced_invoices,
  // where parse_refs keeps entries whose date could not be read.
  std::erase_if(candidates,
                [](const InvoiceReference& ref) { return ref.number.empty() || ref.date.empty(); });
  return candidates;
}

bool Invoice::has_discount() const {
  return std::any_of(items.begin(), items.end(),
                     [](const InvoiceItem& item) { return item.discount > 0; });
}

bool Invoice::irpf_applies() const { return irpf_rate > 0; }

bool Invoice::operator==(const Invoice& other) const { return identity(*this) == identity(other); }

json Invoice::to_dict() const {
  // Computed once for the whole dictionary, so lines, withholding and totals come from the same
  // rule and rounding.
  const InvoiceFigures figures = invoice_figures(*this);
  json out = json::object();
  out["invoice_number"] = kept.form("invoice_number", invoice_number);
  out["invoice_series"] = kept.form("invoice_series", invoice_series);
  // Without a series the full number is the number unchanged.
  out["full_invoice_number"] =
      invoice_series.empty() ? out["invoice_number"] : json(full_invoice_number());
  out["issue_date"] = utils::isoformat(issue_date);
  out["due_date"] = json_or_null(due_date);
  out["issuer"] = issuer.to_dict();
  out["recipient"] = recipient.to_dict();
  json lines = json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    json line = items[i].to_dict();
    // Under binary_sums a line keeps the amounts that the item wrote itself. Under other rules
    // they are overwritten so that the lines agree with the totals. The shared index requires
    // figures.lines to follow the order of items, one entry each.
    if (figures.rule != FiguresRule::binary_sums) {
      const LineFigures& amounts = figures.lines[i];
      // Replaced only where the item wrote the key, so lines without a surcharge do not gain one.
      if (line.contains("recargo_amount")) line["recargo_amount"] = amounts.surcharge.to_double();
      line["sum_no_vat"] = amounts.net.to_double();
      line["vat_amount"] = amounts.vat.to_double();
      // Net plus VAT, without the surcharge: 100.00 and 21.00 give 121.00 even when the line has a
      // recargo_amount. The addition is done in decimal, before converting.
      line["total_with_vat"] = (amounts.net + amounts.vat).to_double();
    }
    lines.push_back(std::move(line));
  }
  out["items"] = std::move(lines);
  out["banking"] = banking.to_dict();
  out["invoice_type"] = kept.form("invoice_type", invoice_type);
  out["record_type"] = kept.form("record_type", record_type);
  out["description"] = kept.form("description", description);
  out["generation_timestamp"] = generation_timestamp_json(generation_timestamp);
  out["timezone_offset"] = kept.form("timezone_offset", timezone_offset);
  out["payment_type"] = kept.form("payment_type", payment_type);
  out["original_invoice_series"] = kept.form("original_invoice_series", original_invoice_series);
  out["original_invoice_number"] = kept.form("original_invoice_number", original_invoice_number);
  out["rectification_reason"] = kept.form("rectification_reason", rectification_reason);
  out["original_invoice_date"] = original_invoice_date;
  // Left out when empty, like subsanacion and the previous invoice further down; from_dict reads a
  // missing key as none.
  if (!replaced_invoices.empty()) {
    json refs = json::array();
    for (const InvoiceReference& ref : replaced_invoices) {
      refs.push_back(json{{"number", ref.number}, {"date", ref.date}});
    }
    out["replaced_invoices"] = std::move(refs);
  }
  out["logo_path"] = kept.form("logo_path", json_or_null(logo_path));
  out["irpf_rate"] = irpf_rate;
  out["recipient_type"] = kept.form("recipient_type", recipient_type);
  out["irpf_amount"] = figures.irpf.to_double();
  out["facturae_data"] = facturae_data ? facturae_data->to_dict() : json(nullptr);
  out["emitter_source"] = emitter_source;
  out["tercero_name"] = json_or_null(tercero_name);
  out["tercero_nif"] = json_or_null(tercero_nif);
  out["environment"] = environment;
  out["clave_regimen"] = clave_regimen;
  if (subsanacion) out["subsanacion"] = true;
  // The number governs both keys: a previous date without a number is not written and is lost on a
  // round trip.
  if (!previous_invoice_number.empty()) {
    out["previous_invoice_number"] = previous_invoice_number;
    out["previous_invoice_date"] = previous_invoice_date;
  }
  // Sums over no lines are the integer 0; the surcharge is left out when the lines carry none.
  out["subtotal"] = items.empty() ? json(0) : json(figures.subtotal.to_double());
  out["total_vat"] = items.empty() ? json(0) : json(figures.total_vat.to_double());
  // The test sums the items' own surcharges while the value written comes from the figures.
  // Surcharges that cancel out, such as 5.20 and -5.20, also leave the key out.
  if (!(sum_over_lines(items, &InvoiceItem::recargo_amount) == Number(0))) {
    out["total_recargo"] = figures.total_recargo.to_double();
  }
  out["total_amount"] = figures.total.to_double();
  // Stored so that figures_rule_of can pick the rule again on reading; a rule without a text
  // writes no key.
  if (auto rule = figures_rule_text(figures_rule)) out["figures_rule"] = *rule;
  return out;
}

// A missing issuer is read from an empty object and so takes the defaults of Issuer::from_dict; a
// present value, even null, is passed on as it stands.
Issuer issuer_of(const json& data) {
  const json* issuer = find_key(data, "issuer");
  return Issuer::from_dict(issuer ? *issuer : json::object());
}

Invoice Invoice::from_dict(const json& data) {
  require_object(data, "Invoice");
  InvoiceFields fields;
  fields.invoice_number = fields.kept.text_at(data, "invoice_number", "");
  fields.invoice_series = fields.kept.text_at(data, "invoice_series", "");
  const json* issue_date = find_key(data, "issue_date");
  // The dereference relies on the fallback given here. An invoice without a readable issue date
  // takes the moment of reading, so two readings of the same data can differ.
  fields.issue_date =
      *safe_parse_date(issue_date ? *issue_date : json(nullptr), utils::now_local());
  if (const json* due = find_key(data, "due_date")) fields.due_date = safe_parse_date(*due);
  fields.issuer = issuer_of(data);
  const json* recipient = find_key(data, "recipient");
  fields.recipient = Recipient::from_dict(recipient ? *recipient : json::object());
  fields.items = read_items(data);
  const json* banking = find_key(data, "banking");
  // Only a missing key stands for no bank details. A present null is passed on and refused as a
  // non-object, whereas Budget::from_dict accepts it.
  fields.banking = BankingInfo::from_dict(banking ? *banking : json::object());
  fields.invoice_type = fields.kept.text_at(data, "invoice_type", "F1");
  fields.record_type = fields.kept.text_at(data, "record_type", "S0");
  fields.description = fields.kept.text_at(data, "description", "");
  fields.generation_timestamp = read_generation_timestamp(find_key(data, "generation_timestamp"));
  // This value survives only if a generation timestamp was read; without one the constructor
  // replaces it with the current Madrid offset.
  fields.timezone_offset = fields.kept.text_at(data, "timezone_offset", "01");
  fields.payment_type = fields.kept.text_at(data, "payment_type", "01");
  fields.original_invoice_series = fields.kept.text_at(data, "original_invoice_series", "");
  fields.original_invoice_number = fields.kept.text_at(data, "original_invoice_number", "");
  fields.rectification_reason = fields.kept.text_at(data, "rectification_reason", "");
  if (const json* date = find_key(data, "original_invoice_date")) {
    fields.original_invoice_date = parse_ref_date(*date);
  }
  if (const json* refs = find_key(data, "replaced_invoices")) {
    fields.replaced_invoices = parse_refs(*refs);
  }
  fields.logo_path = fields.kept.optional_text_at(data, "logo_path");
  if (const json* rate = find_key(data, "irpf_rate")) {
    fields.irpf_rate = required_number(*rate, "irpf_rate");
  }
  fields.recipient_type = fields.kept.text_at(data, "recipient_type", RECIPIENT_COMPANY);
  const json* facturae = find_key(data, "facturae_data");
  // An empty value leaves the routing data unset, which to_dict writes as null; a non-empty value
  // that is not an object fails.
  if (facturae && !is_empty(*facturae)) fields.facturae_data = FacturaeData::from_dict(*facturae);
  fields.emitter_source =
      read_code(data, "emitter_source", "normal", {"normal", "tercero", "destinatario"});
  fields.tercero_name = nonempty_text_or_none_at(data, "tercero_name");
  fields.tercero_nif = nonempty_text_or_none_at(data, "tercero_nif");
  // An unknown environment ends as local_compliance, never as production.
  fields.environment = read_code(data, "environment", "local_compliance",
                                 {"local_compliance", "preproduction", "production"});
  fields.clave_regimen = read_clave_regimen(find_key(data, "clave_regimen"));
  const json* subsanacion = find_key(data, "subsanacion");
  // Any value that is not empty sets the flag, not just true.
  fields.subsanacion = subsanacion && !is_empty(*subsanacion);
  fields.previous_invoice_number = nonempty_text_at(data, "previous_invoice_number", "");
  fields.previous_invoice_date = nonempty_text_at(data, "previous_invoice_date", "");
  fields.figures_rule = figures_rule_of(data);
  return Invoice(std::move(fields));
}

std::optional<utils::DateTime> safe_parse_date(const json& value,
                                               const std::optional<utils::DateTime>& fallback) {
  // An absent date is normal and takes the fallback silently; the warning below is for a value
  // that is present but unreadable, including one that is not text.
  if (is_empty(value)) return fallback;
  if (value.is_string()) {
    if (auto parsed = utils::parse_iso_datetime(value.get_ref<const std::string&>())) {
      return parsed;
    }
  }
  log()->warn("Invalid date in database: {}, using fallback", quoted(value));
  return fallback;
}

std::string parse_ref_date(const json& value) {
  if (is_empty(value)) return "";
  // Cutting to ten characters drops a time that follows the date: "2024-03-05T10:00:00" becomes
  // "2024-03-05".
  std::string text = utils::first_chars(utils::strip(text_form(value)), 10);
  // The ten characters are the date and nothing else; the reader would take " 5" as a day.
  if (utils::remove_spaces(text) != text) return "";
  // Patterns are tried in their listed order and the first that fits wins, so reordering them can
  // change how an ambiguous date is read. The result is ISO text whichever pattern matched.
  for (std::string_view pattern : FORM_DATE_PATTERNS) {
    if (auto date = utils::read_date_pattern(text, pattern)) {
      return utils::format_iso_date(utils::date_of(*date));
    }
  }
  return "";
}

// Skips what it cannot use instead of failing: a value that is not a list gives no references, and
// elements that are not objects or have a blank number are passed over.
std::vector<InvoiceReference> parse_refs(const json& value) {
  std::vector<InvoiceReference> refs;
  if (!value.is_array()) return refs;
  for (const json& element : value) {
    if (!element.is_object()) continue;
    const json* number = find_key(element, "number");
    std::string text = number && !is_empty(*number) ? utils::strip(text_form(*number)) : "";
    if (text.empty()) continue;
    const json* date = find_key(element, "date");
    // An unreadable or missing date is kept as "", so to_dict still writes the number although
    // linked_invoices leaves the reference out.
    refs.push_back({text, parse_ref_date(date ? *date : json(""))});
  }
  return refs;
}

}  // namespace qv::models
