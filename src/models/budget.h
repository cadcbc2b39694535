// A quote (budget) or proforma invoice, with its totals and the state of its payment link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/banking_info.h"
#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "models/number.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"
#include "utils/timezone.h"

namespace qv::models {

struct Budget {
  std::string budget_number;
  std::string series;
  // The machine's local time, without an offset.
  utils::DateTime issue_date = utils::now_local();
  std::optional<utils::DateTime> valid_until;
  std::string customer_nif;
  std::string customer_name;
  std::string customer_address;
  std::string customer_email;
  std::vector<InvoiceItem> items;
  std::optional<BankingInfo> banking;
  // Withholding percent applied to the subtotal.
  double irpf_rate = 0.0;
  // Payment-type code ("01" bank transfer).
  std::string payment_method = "01";
  std::string payment_terms;
  std::string notes;
  // "draft", "sent", "approved", "rejected", "converted", "initial_sent", "final_sent".
  std::string status = "draft";
  std::optional<std::string> pdf_path;
  std::optional<std::string> signed_pdf_path;
  // Store ids of the deposit invoice and of the final (or only) invoice made from it.
  std::optional<int64_t> initial_invoice_id;
  std::optional<int64_t> final_invoice_id;
  std::optional<int64_t> id;
  // Carried, but neither written nor read by the dictionary form.
  std::optional<utils::DateTime> created_at;
  std::optional<utils::DateTime> sent_at;
  std::optional<utils::DateTime> approved_at;
  // Stripe payment link: empty id when the document has none.
  std::string stripe_link_id;
  std::string stripe_link_url;
  double stripe_link_amount = 0.0;
  double stripe_link_percent = 100.0;
  // ISO 8601 text of the payment; empty while unpaid.
  std::string stripe_paid_at;
  double stripe_paid_amount = 0.0;
  std::string stripe_payment_ref;
  // "budget" or "proforma".
  std::string doc_kind = "budget";
  // Full number of the document this one was turned into.
  std::string derived_ref;

  bool is_proforma() const;
  // The figures of the lines (invoice_figures' rule), withholding at irpf_rate.
  InvoiceFigures figures() const;
  // The figures' amounts; 0 (an integer) without lines. No budget total includes the lines'
  // equivalence surcharge.
  Number subtotal() const;
  Number iva_total() const;
  bool has_discount() const;
  Number total_discount() const;
  // The figures' withholding when the rate is positive, else 0.
  Number irpf_total() const;
  // subtotal + VAT - withholding.
  Number total_amount() const;
  // `percent` of the total, rounded to the cent (utils::round_cents).
  double share_amount(double percent) const;
  // The share_amount of the link's percent.
  double stripe_expected_amount() const;
  // An unpaid link whose amount is 0.01 or more away from the expected amount.
  bool stripe_link_stale() const;
  std::string full_budget_number() const;

  json to_dict() const;
  // Fails (std::invalid_argument) on a non-object `data`, an unreadable irpf_rate (null
  // included), a non-empty unreadable Stripe amount or percent, and items that are not a list.
  static Budget from_dict(const json& data);

  bool operator==(const Budget&) const = default;
};

}  // namespace qv::models
