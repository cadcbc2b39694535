/*
 * Shows what an invoice payload would become without saving it. preview validates the payload,
 * builds the invoice model from it and describes that model, so the amounts come from the invoice
 * and not from the agent's arguments. Validation codes are turned into one main reason plus the
 * full list. invoice_view can be used apart from preview, on an invoice that is already built.
 */
#include "mcp_server/tools/invoice_preview.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/registry.h"
#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/tool_bridge.h"
#include "models/invoice.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

constexpr const char* PREVIEW_NOTE =
    "Preview only: nothing was saved. The final number is assigned when issued.";

bool holds(const std::vector<std::string>& codes, const char* code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The full list of codes goes out as errors, whatever reason is chosen. Codes not named in the
// loop, such as invalid_recipient_id, leave the reason at validation_failed.
json refusal(const ToolBridge& bridge, const json& payload, const std::vector<std::string>& codes) {
  // The latest of the three present wins, so no_items outranks the NIF codes.
  std::string reason = "validation_failed";
  for (const char* code :
       {"invalid_iban", "invalid_recipient_nif", "invalid_issuer_nif", "no_items"}) {
    if (holds(codes, code)) reason = code;
  }
  json fields = {{"errors", codes}};
  // The error text is picked apart from the reason, and the recipient ID goes before the IBAN.
  // With invalid_iban and no_items together, the reason is no_items while the text still explains
  // the IBAN.
  if (holds(codes, "invalid_recipient_id")) {
    fields["error"] = bridge.payload_recipient_id_error(payload);
  } else if (holds(codes, "invalid_iban")) {
    // The code alone says nothing of the cause, so the IBAN is checked again for its message. A
    // payload without banking reads as an empty IBAN here.
    fields["error"] =
        utils::check_iban(member_text(payload.value("banking", json()), "iban")).error;
  }
  return error(reason, fields);
}

std::string expected_number(const ToolBridge& bridge, const models::Invoice& invoice) {
  // A cancellation record carries the number of the invoice it annuls.
  if (invoice.invoice_type == models::ANNULMENT_TYPE) return invoice.full_invoice_number();
  // Asks with the invoice's own type, year, series and issuer, so the number fits its issue date
  // even if that lies in another year than today. An answer that is not ok gives "".
  const json answer =
      bridge.call("get_next_invoice_number", {{"invoice_type", invoice.invoice_type},
                                              {"year", invoice.issue_date.year},
                                              {"series", invoice.invoice_series},
                                              {"issuer_nif", invoice.issuer.nif}});
  if (!answer.is_object() || answer.value("ok", json(false)) != true) return "";
  std::string number = member_text(answer, "series") + "-" + member_text(answer, "number");
  // Dashes are trimmed from both ends because either part may be empty: no series and number 12
  // make "-12", shown as "12". If both are empty, only "-" is left and the result is "".
  const auto first = number.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return number.substr(first, number.find_last_not_of('-') - first + 1);
}

// Net and VAT are added as amounts and converted afterwards, so the sum is not made from two
// doubles. The line total leaves out recargo, which invoice_view reports for the whole invoice.
json line_of(const models::InvoiceItem& item, const models::LineFigures& amounts) {
  return {{"description", item.description}, {"quantity", item.quantity.to_json()},
          {"unit_price", item.unit_price},   {"discount", item.discount},
          {"vat_rate", item.vat_rate},       {"net", amounts.net.to_double()},
          {"vat", amounts.vat.to_double()},  {"total", (amounts.net + amounts.vat).to_double()}};
}

}  // namespace

json invoice_view(const ToolBridge& bridge, const models::Invoice& invoice) {
  // Lines and totals come from this one calculation, so they are not worked out a second time
  // here. figures.lines must hold one entry per item in the same order, as the loop pairs them by
  // index.
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  json lines = json::array();
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    lines.push_back(line_of(invoice.items[i], figures.lines[i]));
  }
  return {{"invoice_type", invoice.invoice_type},
          {"issue_date", utils::format_iso_date(utils::date_of(invoice.issue_date))},
          {"expected_number", expected_number(bridge, invoice)},
          {"issuer", {{"name", invoice.issuer.name}, {"nif", invoice.issuer.nif}}},
          {"customer",
           {{"name", invoice.recipient.name},
            {"nif", invoice.recipient.nif},
            {"address", invoice.recipient.address}}},
          {"lines", lines},
          {"subtotal", figures.subtotal.to_double()},
          {"vat", figures.total_vat.to_double()},
          {"recargo", figures.total_recargo.to_double()},
          {"irpf", figures.irpf.to_double()},
          {"total", figures.total.to_double()}};
}

// Stops at the first stage that fails: validation codes lead to refusal, and an invoice that
// cannot be built gives build_failed. A view is made only from a built invoice.
json preview(const ToolBridge& bridge, const json& payload) {
  const std::vector<std::string> codes = bridge.validate_invoice_payload(payload);
  if (!codes.empty()) return refusal(bridge, payload, codes);
  const std::optional<models::Invoice> invoice = bridge.build_invoice_from_payload(payload);
  if (!invoice) return error("build_failed");

  // The account as the invoice will store and print it.
  const std::string iban =
      invoice->banking.iban.is_string() ? invoice->banking.iban.get<std::string>() : "";
  // Counted in characters, not bytes, so the cut below cannot split a multi-byte character. Of 24
  // characters the first 20 are skipped and the last four shown; four or fewer are shown whole,
  // and a missing account stays "".
  const std::size_t iban_length = utils::char_count(iban);
  json shown = {{"ok", true}};
  shown.update(invoice_view(bridge, *invoice));
  // Read from the payload, since invoice_view does not include it; null when the payload has none.
  shown["payment_type"] = payload.value("payment_type", json(nullptr));
  shown["iban_last4"] =
      iban_length > 4 ? iban.substr(utils::first_chars(iban, iban_length - 4).size()) : iban;
  shown["note"] = PREVIEW_NOTE;
  return shown;
}

}  // namespace qv::mcp::tools
