/*
 * Computes a budget's totals from its lines and converts the budget to and from its dictionary
 * form. Totals are worked out again on each call through figures(), so a change to the lines or
 * the withholding rate shows at once. The payment link's expected amount is a share of
 * total_amount(), and the stale test compares it with the amount stored for the link. The
 * dictionary also carries derived values, such as the totals and the stale flag, which reading
 * ignores.
 */
#include "models/budget.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/invoice.h"
#include "models/record_values.h"
#include "utils/money.h"

namespace qv::models {
namespace {

// The value, or `fallback` when it is missing or empty, read as a number.
double number_or(const json& data, std::string_view key, double fallback) {
  const json* value = find_key(data, key);
  // Only a missing or empty value takes the fallback; anything else must convert, or
  // required_number fails and the whole budget is refused.
  if (!value || is_empty(*value)) return fallback;
  return required_number(*value, key);
}

}  // namespace

bool Budget::is_proforma() const { return doc_kind == "proforma"; }

InvoiceFigures Budget::figures() const { return compute_figures(items, {.irpf_rate = irpf_rate}); }

Number Budget::subtotal() const {
  return items.empty() ? Number(0) : Number(figures().subtotal.to_double());
}

Number Budget::iva_total() const {
  return items.empty() ? Number(0) : Number(figures().total_vat.to_double());
}

bool Budget::has_discount() const {
  return std::any_of(items.begin(), items.end(),
                     [](const InvoiceItem& item) { return item.discount > 0; });
}

Number Budget::total_discount() const {
  return items.empty() ? Number(0) : Number(figures().total_discount.to_double());
}

Number Budget::irpf_total() const {
  // The integer 0 is returned without computing figures when the rate is zero or negative, so a
  // negative rate never adds to the total.
  if (irpf_rate > 0) return Number(figures().irpf.to_double());
  return Number(0);
}

Number Budget::total_amount() const {
  // Without lines the total is floating only when withholding applies, in step with irpf_total(),
  // which gives the integer 0 for a rate that is not positive.
  if (items.empty()) return irpf_rate > 0 ? Number(0.0) : Number(0);
  // One set of figures feeds all three terms, and they are added as decimals before the single
  // conversion to double: 100.00 + 21.00 - 15.00 gives 106.00 with no binary error from the
  // additions.
  const InvoiceFigures f = figures();
  return Number((f.subtotal + f.total_vat - f.irpf).to_double());
}

double Budget::share_amount(double percent) const {
  // The share is taken in decimal and rounded once, at the end: a total of 121.00 at 50 percent is
  // 121 * 50 / 100 = 60.50.
  const utils::Decimal total = utils::Decimal::from_double(total_amount().as_double());
  return utils::round_cents(total * utils::Decimal::from_double(percent) / utils::Decimal(100))
      .to_double();
}

double Budget::stripe_expected_amount() const { return share_amount(stripe_link_percent); }

bool Budget::stripe_link_stale() const {
  // Without a link there is nothing to compare, and a paid link is never stale, even if the lines
  // change after payment.
  if (stripe_link_id.empty()) return false;
  if (!stripe_paid_at.empty()) return false;
  // With 60.50 expected, a link made for 50.00 is 10.50 away and stale. The threshold ignores
  // floating-point noise far below a cent.
  return std::fabs(stripe_expected_amount() - stripe_link_amount) >= 0.01;
}

std::string Budget::full_budget_number() const {
  // Series "A" and number "12" give "A-12"; without a series there is no leading dash.
  return series.empty() ? budget_number : series + "-" + budget_number;
}

json Budget::to_dict() const {
  json out = json::object();
  out["id"] = json_or_null(id);
  out["budget_number"] = budget_number;
  out["series"] = series;
  out["issue_date"] = utils::isoformat(issue_date);
  out["valid_until"] = json_or_null(valid_until);
  out["customer_nif"] = customer_nif;
  out["customer_name"] = customer_name;
  out["customer_address"] = customer_address;
  out["customer_email"] = customer_email;
  json lines = json::array();
  for (const InvoiceItem& item : items) lines.push_back(item.to_dict());
  out["items"] = std::move(lines);
  // Absent bank details are written as three empty texts, not null. Reading them back gives a
  // BankingInfo of nulls, so an unset `banking` does not come back unset.
  out["banking"] = banking.value_or(BankingInfo()).to_dict();
  // Only the written copy is rounded to two places; the methods themselves return their amounts as
  // computed.
  out["subtotal"] = subtotal().rounded2().to_json();
  out["iva_total"] = iva_total().rounded2().to_json();
  out["irpf_rate"] = irpf_rate;
  out["irpf_total"] = irpf_total().rounded2().to_json();
  out["total_amount"] = total_amount().rounded2().to_json();
  out["payment_method"] = payment_method;
  out["payment_terms"] = payment_terms;
  out["notes"] = notes;
  out["status"] = status;
  out["pdf_path"] = json_or_null(pdf_path);
  out["signed_pdf_path"] = json_or_null(signed_pdf_path);
  out["initial_invoice_id"] = json_or_null(initial_invoice_id);
  out["final_invoice_id"] = json_or_null(final_invoice_id);
  out["stripe_link_id"] = stripe_link_id;
  out["stripe_link_url"] = stripe_link_url;
  out["stripe_link_amount"] = stripe_link_amount;
  out["stripe_link_percent"] = stripe_link_percent;
  out["stripe_paid_at"] = stripe_paid_at;
  out["stripe_paid_amount"] = stripe_paid_amount;
  out["stripe_payment_ref"] = stripe_payment_ref;
  // Derived at the time of writing and not read by from_dict, so it can be out of date in a
  // dictionary that has been edited.
  out["stripe_link_stale"] = stripe_link_stale();
  out["doc_kind"] = doc_kind;
  out["derived_ref"] = derived_ref;
  return out;
}

Budget Budget::from_dict(const json& data) {
  require_object(data, "Budget");
  Budget budget;
  budget.id = optional_int_at(data, "id");
  budget.budget_number = text_at(data, "budget_number", "");
  budget.series = text_at(data, "series", "");
  const json* issue_date = find_key(data, "issue_date");
  // The dereference needs a fallback: safe_parse_date returns either the parsed date or the
  // fallback, and the local time now is given here.
  budget.issue_date =
      *safe_parse_date(issue_date ? *issue_date : json(nullptr), utils::now_local());
  if (const json* valid = find_key(data, "valid_until"))
    budget.valid_until = safe_parse_date(*valid);
  budget.customer_nif = text_at(data, "customer_nif", "");
  budget.customer_name = text_at(data, "customer_name", "");
  budget.customer_address = text_at(data, "customer_address", "");
  budget.customer_email = text_at(data, "customer_email", "");
  if (const json* items = find_key(data, "items")) {
    // A missing key means no lines, but a present value must be a list. Empty text or an empty
    // object fails here, while Invoice::from_dict accepts both as no lines.
    if (!items->is_array()) {
      throw std::invalid_argument("items must be a list, not " + std::string(items->type_name()));
    }
    for (const json& element : *items) budget.items.push_back(InvoiceItem::from_dict(element));
  }
  const json* banking = find_key(data, "banking");
  // BankingInfo::from_dict refuses a non-object, so an empty value such as null is swapped for an
  // empty object first.
  budget.banking =
      BankingInfo::from_dict(banking && !is_empty(*banking) ? *banking : json::object());
  // A missing rate keeps the default 0.0; a present one must be readable, with no fallback for an
  // empty value.
  if (const json* rate = find_key(data, "irpf_rate")) {
    budget.irpf_rate = required_number(*rate, "irpf_rate");
  }
  budget.payment_method = text_at(data, "payment_method", "01");
  budget.payment_terms = text_at(data, "payment_terms", "");
  budget.notes = text_at(data, "notes", "");
  budget.status = text_at(data, "status", "draft");
  budget.pdf_path = optional_text_at(data, "pdf_path");
  budget.signed_pdf_path = optional_text_at(data, "signed_pdf_path");
  budget.initial_invoice_id = optional_int_at(data, "initial_invoice_id");
  budget.final_invoice_id = optional_int_at(data, "final_invoice_id");
  budget.stripe_link_id = nonempty_text_at(data, "stripe_link_id", "");
  budget.stripe_link_url = nonempty_text_at(data, "stripe_link_url", "");
  budget.stripe_link_amount = number_or(data, "stripe_link_amount", 0.0);
  budget.stripe_link_percent = number_or(data, "stripe_link_percent", 100.0);
  // Empty text means unpaid to stripe_link_stale(), so this field decides whether the link can be
  // stale.
  budget.stripe_paid_at = nonempty_text_at(data, "stripe_paid_at", "");
  budget.stripe_paid_amount = number_or(data, "stripe_paid_amount", 0.0);
  budget.stripe_payment_ref = nonempty_text_at(data, "stripe_payment_ref", "");
  budget.doc_kind = nonempty_text_at(data, "doc_kind", "budget");
  budget.derived_ref = nonempty_text_at(data, "derived_ref", "");
  return budget;
}

}  // namespace qv::models
