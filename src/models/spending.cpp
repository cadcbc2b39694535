/*
 * Reads a received expense from loosely typed JSON, normalises it, derives its missing amounts and
 * writes it back. from_dict only converts values into a fields struct; the constructor then
 * settles codes, rows and amounts, so a spending built directly in C++ goes through the same
 * rules. The amount methods compute from the current fields on each call, whereas VAT, withholding
 * and total are stored once at construction and do not follow later edits.
 */
#include "models/spending.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "models/record_values.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/unicode_text.h"

namespace qv::models {
namespace {

// The comparison is case-sensitive: a scheme "vat" would count as a surcharge. Rows must therefore
// have passed through breakdown_row, which upper-cases the scheme.
bool is_vat_row(const SpendingTaxRow& row) { return is_one_of(VAT_SCHEMES, row.scheme); }

// The member pointer picks the column to add (base or amount) and `keep` picks the rows. The
// values are collected first because compensated_sum takes the whole list.
template <typename Keep>
Number sum_of_rows(const std::vector<SpendingTaxRow>& rows, double SpendingTaxRow::*value,
                   Keep keep) {
  std::vector<double> values;
  for (const SpendingTaxRow& row : rows) {
    if (keep(row)) values.push_back(row.*value);
  }
  return compensated_sum(values);
}

// Whether no number in `value` is NaN or infinite; walks it without recursion.
bool all_finite(const json& value) {
  // The explicit stack keeps deeply nested input from exhausting the call stack. Its pointers stay
  // valid because `value` is not changed during the walk.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* item = pending.back();
    pending.pop_back();
    if (item->is_number_float() && !std::isfinite(item->get<double>())) return false;
    if (item->is_structured()) {
      for (const json& child : *item) pending.push_back(&child);
    }
  }
  return true;
}

// A list from a value: a list itself, the array of a standard JSON text (no NaN or Infinity),
// else an empty list.
json json_list(const json& value) {
  if (value.is_array()) return value;
  if (!value.is_string()) return json::array();
  const std::string text = utils::strip(value.get_ref<const std::string&>());
  if (text.empty()) return json::array();
  try {
    json parsed = utils::parse_json(text);
    // One non-finite number at any depth discards the whole list, not just its element. Valid JSON
    // that is not an array, such as {"a": 1}, also gives an empty list.
    return parsed.is_array() && all_finite(parsed) ? parsed : json::array();
  } catch (const std::exception&) {
    return json::array();
  }
}

// The value of a number key: `fallback` when missing, else coerce_float with `fallback`.
double number_at(const json& data, std::string_view key, double fallback) {
  const json* value = find_key(data, key);
  return value ? coerce_float(*value, fallback) : fallback;
}

// The value of an amount that may be absent: none when missing or null, else coerce_float.
std::optional<double> amount_at(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  // None and zero differ for the constructor: none asks it to derive the amount, while unreadable
  // text such as "abc" gives 0.0 and counts as a given amount.
  if (!value || value->is_null()) return std::nullopt;
  return coerce_float(*value, 0.0);
}

// A breakdown row from a value: none when it is not an object; an empty category gives "S", an
// empty scheme "VAT" (then upper-cased), numbers as coerce_float, base and amount rounded.
std::optional<SpendingTaxRow> breakdown_row(const json& value) {
  // Serves both JSON input and the constructor, which sends existing rows through it again. The
  // rate is left unrounded, so "5,125" stays 5.125 while base and amount are cut to two decimals.
  if (!value.is_object()) return std::nullopt;
  return SpendingTaxRow{.category = nonempty_text_at(value, "category", "S"),
                        .rate = number_at(value, "rate", 0.0),
                        .base = utils::round2(number_at(value, "base", 0.0)),
                        .amount = utils::round2(number_at(value, "amount", 0.0)),
                        .scheme = utils::upper(nonempty_text_at(value, "scheme", "VAT")),
                        .exemption_reason = nonempty_text_at(value, "exemption_reason", "")};
}

std::vector<SpendingTaxRow> read_breakdown(const json& value) {
  std::vector<SpendingTaxRow> rows;
  for (const json& element : json_list(value)) {
    // Elements that are not objects are skipped, and the remaining rows keep their order.
    if (auto row = breakdown_row(element)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Removes the plain space character only: "AB12 34" gives "AB1234", but tabs stay.
std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace

// The Spending constructor feeds this form back into breakdown_row, so a key that differs between
// the two would reset that column to its default.
json SpendingTaxRow::to_dict() const {
  json out = json::object();
  out["category"] = category;
  out["rate"] = rate;
  out["base"] = base;
  out["amount"] = amount;
  out["scheme"] = scheme;
  out["exemption_reason"] = exemption_reason;
  return out;
}

// The order of steps matters: rows are normalised before they are summed, the regime is settled
// before the self-assessed VAT, and base, VAT and withholding come before the total. With base
// 100, VAT rate 21, withholding rate 15 and no rows, VAT is 21, withholding 15 and the total 106.
Spending::Spending(SpendingFields fields) : SpendingFields(std::move(fields)) {
  // Going through JSON lets coerce_float swap NaN and infinities for the fallback. The base is not
  // rounded here, so the derivations below use its full precision.
  base = coerce_float(json(base), 0.0);
  vat_rate = coerce_float(json(vat_rate), 21.0);
  irpf_rate = coerce_float(json(irpf_rate), 0.0);
  std::vector<SpendingTaxRow> rows;
  for (const SpendingTaxRow& row : tax_breakdown) {
    if (auto normalised = breakdown_row(row.to_dict())) rows.push_back(*normalised);
  }
  tax_breakdown = std::move(rows);
  json objects = json::array();
  // `lines` may hold a list or its JSON text; both end as a list of objects.
  for (const json& line : json_list(lines)) {
    if (line.is_object()) objects.push_back(line);
  }
  lines = std::move(objects);
  if (!is_one_of(DOC_TYPES, doc_type)) doc_type = "invoice";
  if (!is_one_of(VAT_REGIMES, vat_regime)) vat_regime = "domestic";
  self_assessed_vat = utils::round2(coerce_float(json(self_assessed_vat), 0.0));
  // Only the self-assessed regimes keep this amount. An unknown regime has just become "domestic",
  // so its amount is cleared as well.
  if (!is_one_of(SELF_ASSESSED_REGIMES, vat_regime)) self_assessed_vat = 0.0;
  if (original_total) original_total = utils::round2(coerce_float(json(*original_total), 0.0));
  if (fx_rate) {
    double rate = coerce_float(json(*fx_rate), 0.0);
    // A zero rate means no rate, which also covers unreadable text that amount_at turned into 0.0.
    fx_rate = rate == 0.0 ? std::nullopt : std::optional<double>(rate);
  }
  bool has_vat_rows = std::any_of(tax_breakdown.begin(), tax_breakdown.end(), is_vat_row);
  // A non-zero base is kept even when the rows add up to something else. Surcharge rows are left
  // out because they repeat the taxed base: a VAT row and an "RE" row of 100 each give 100, not
  // 200.
  if (has_vat_rows && base == 0.0) {
    base = utils::round2(sum_of_rows(tax_breakdown, &SpendingTaxRow::base, is_vat_row).as_double());
  }
  // With a breakdown, the rows decide and vat_rate is ignored: a breakdown holding only an "RE"
  // row gives VAT 0, not base times rate.
  if (!vat_amount && !tax_breakdown.empty()) {
    vat_amount = sum_of_rows(tax_breakdown, &SpendingTaxRow::amount, is_vat_row).rounded2();
  } else if (!vat_amount) {
    vat_amount = utils::round2(base * vat_rate / 100);
  } else {
    // A given amount, zero included, is rounded but not checked against the rows or the rate.
    vat_amount = utils::round2(coerce_float(vat_amount->to_json(), 0.0));
  }
  irpf_amount =
      utils::round2(irpf_amount ? coerce_float(json(*irpf_amount), 0.0) : base * irpf_rate / 100);
  if (total) {
    total = utils::round2(coerce_float(json(*total), 0.0));
  } else {
    // Both optionals have been set by now, so they can be dereferenced. A VAT row of 100 plus 21
    // and an "RE" amount of 5.2, without withholding, give 126.2.
    total = utils::round2(
        (((Number(base) + *vat_amount) + surcharge_amount()) - Number(*irpf_amount)).as_double());
  }
  // coerce_float runs first because std::clamp would let NaN through. 150 becomes 100 and -5
  // becomes 0.
  vat_deductible_pct = std::clamp(coerce_float(json(vat_deductible_pct), 100.0), 0.0, 100.0);
  if (!is_one_of(SPENDING_STATUS, status)) status = "pending";
}

// The opposite test to the VAT sum, so each row's amount falls into exactly one of the two.
Number Spending::surcharge_amount() const {
  return sum_of_rows(tax_breakdown, &SpendingTaxRow::amount,
                     [](const SpendingTaxRow& row) { return !is_vat_row(row); })
      .rounded2();
}

double Spending::deductible_vat_amount() const {
  // The constructor sets vat_amount, so zero applies only if it was cleared afterwards. VAT of 21
  // at 50 percent gives 10.5.
  double vat = vat_amount ? vat_amount->as_double() : 0.0;
  return utils::round2(vat * vat_deductible_pct / 100);
}

// Rows keep their category in the case given, so it is upper-cased for the comparison and "ae"
// counts too. An "AE" row of 100 beside an "S" row of 50 gives 100.
double Spending::self_assessed_base() const {
  auto self_assessed_row = [](const SpendingTaxRow& row) {
    std::string category = utils::upper(row.category);
    return category == "AE" || category == "K";
  };
  if (std::none_of(tax_breakdown.begin(), tax_breakdown.end(), self_assessed_row)) return base;
  return utils::round2(
      sum_of_rows(tax_breakdown, &SpendingTaxRow::base, self_assessed_row).as_double());
}

double Spending::self_assessed_deductible() const {
  return utils::round2(self_assessed_vat * vat_deductible_pct / 100);
}

// The deductible VAT, surcharge and self-assessed deductible are output only: from_dict ignores
// these keys and they are computed afresh. Amounts are rounded again because the fields are public
// and may have changed since construction.
json Spending::to_dict() const {
  json out = json::object();
  out["id"] = json_or_null(id);
  out["supplier_nif"] = supplier_nif;
  out["supplier_name"] = supplier_name;
  out["invoice_number"] = invoice_number;
  out["issue_date"] = issue_date;
  out["due_date"] = due_date;
  // The field has a trailing underscore because concept is a C++20 keyword; the key has none.
  out["concept"] = concept_;
  out["category"] = category;
  out["base"] = utils::round2(base);
  out["vat_rate"] = vat_rate;
  out["vat_amount"] = vat_amount ? vat_amount->rounded2().to_json() : json(nullptr);
  out["irpf_rate"] = irpf_rate;
  out["irpf_amount"] =
      json_or_null(irpf_amount ? std::optional(utils::round2(*irpf_amount)) : std::nullopt);
  out["total"] = json_or_null(total ? std::optional(utils::round2(*total)) : std::nullopt);
  out["vat_deductible_pct"] = utils::round2(vat_deductible_pct);
  out["deductible_vat_amount"] = deductible_vat_amount();
  out["currency"] = currency;
  out["status"] = status;
  out["source"] = source;
  out["source_format"] = source_format;
  out["source_path"] = source_path;
  out["raw_xml"] = raw_xml;
  out["notes"] = notes;
  out["doc_type"] = doc_type;
  out["corrected_number"] = corrected_number;
  json rows = json::array();
  for (const SpendingTaxRow& row : tax_breakdown) rows.push_back(row.to_dict());
  out["tax_breakdown"] = std::move(rows);
  out["lines"] = lines;
  out["surcharge_amount"] = surcharge_amount().to_json();
  out["vat_regime"] = vat_regime;
  out["self_assessed_vat"] = self_assessed_vat;
  out["self_assessed_deductible"] = self_assessed_deductible();
  out["original_currency"] = original_currency;
  out["original_total"] = json_or_null(original_total);
  out["fx_rate"] = json_or_null(fx_rate);
  out["fx_source"] = fx_source;
  out["fx_date"] = fx_date;
  out["payment_iban"] = payment_iban;
  out["order_reference"] = order_reference;
  out["attachment_path"] = attachment_path;
  out["created_at"] = json_or_null(created_at);
  out["updated_at"] = json_or_null(updated_at);
  return out;
}

Spending Spending::from_dict(const json& data) {
  // Must precede require_object, which would reject null. Other empty values, such as an empty
  // list or 0, give the default spending too.
  if (is_empty(data)) return Spending();
  require_object(data, "Spending");
  SpendingFields fields;
  // Only a JSON integer is taken; the text "7" leaves the spending without an id.
  fields.id = optional_int_at(data, "id");
  fields.supplier_nif = nonempty_text_at(data, "supplier_nif", "");
  fields.supplier_name = nonempty_text_at(data, "supplier_name", "");
  fields.invoice_number = nonempty_text_at(data, "invoice_number", "");
  fields.issue_date = nonempty_text_at(data, "issue_date", "");
  fields.due_date = nonempty_text_at(data, "due_date", "");
  fields.concept_ = nonempty_text_at(data, "concept", "");
  fields.category = nonempty_text_at(data, "category", "");
  fields.base = number_at(data, "base", 0.0);
  fields.vat_rate = number_at(data, "vat_rate", 21.0);
  if (auto amount = amount_at(data, "vat_amount")) fields.vat_amount = Number(*amount);
  fields.irpf_rate = number_at(data, "irpf_rate", 0.0);
  fields.irpf_amount = amount_at(data, "irpf_amount");
  fields.total = amount_at(data, "total");
  // A stored 0 stays 0; a missing, null or unreadable share gives 100.
  fields.vat_deductible_pct = number_at(data, "vat_deductible_pct", 100.0);
  fields.currency = utils::upper(utils::strip(nonempty_text_at(data, "currency", "EUR")));
  fields.status = nonempty_text_at(data, "status", "pending");
  fields.source = nonempty_text_at(data, "source", "manual");
  fields.source_format = nonempty_text_at(data, "source_format", "");
  fields.source_path = nonempty_text_at(data, "source_path", "");
  fields.raw_xml = nonempty_text_at(data, "raw_xml", "");
  fields.notes = nonempty_text_at(data, "notes", "");
  fields.doc_type = nonempty_text_at(data, "doc_type", "invoice");
  fields.corrected_number = nonempty_text_at(data, "corrected_number", "");
  if (const json* breakdown = find_key(data, "tax_breakdown")) {
    fields.tax_breakdown = read_breakdown(*breakdown);
  }
  const json* lines = find_key(data, "lines");
  // An empty value becomes a list here; any other is passed on unchanged for the constructor to
  // parse and filter.
  fields.lines = lines && !is_empty(*lines) ? *lines : json::array();
  fields.vat_regime = nonempty_text_at(data, "vat_regime", "domestic");
  fields.self_assessed_vat = number_at(data, "self_assessed_vat", 0.0);
  fields.original_currency = utils::upper(nonempty_text_at(data, "original_currency", ""));
  fields.original_total = amount_at(data, "original_total");
  fields.fx_rate = amount_at(data, "fx_rate");
  fields.fx_source = nonempty_text_at(data, "fx_source", "");
  // Keeps the date part of a longer timestamp: "YYYY-MM-DDThh:mm" gives "YYYY-MM-DD".
  fields.fx_date = utils::first_chars(nonempty_text_at(data, "fx_date", ""), 10);
  fields.payment_iban = utils::upper(without_spaces(nonempty_text_at(data, "payment_iban", "")));
  fields.order_reference = nonempty_text_at(data, "order_reference", "");
  fields.attachment_path = nonempty_text_at(data, "attachment_path", "");
  // Unlike the text fields above, null stays distinct from empty text here: null or a missing key
  // gives none.
  fields.created_at = optional_text_at(data, "created_at");
  fields.updated_at = optional_text_at(data, "updated_at");
  return Spending(std::move(fields));
}

}  // namespace qv::models
