// What the user is shown before an invoice act runs (the approval summaries of the four issue
// tools), and the check that the invoice about to be issued is still the one approved.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp {
struct ToolContext;
}

namespace qv::mcp::tools {

class ToolBridge;

// Series and number joined by "-", leaving out a part that is empty or missing.
std::string joined_number(const json& series, const json& number);

// The key an issuer's tax ID is compared by: trimmed and upper-cased; "" for no text.
std::string nif_key(const json& value);

// Null when `issuer_nif` is the active issuer's; else issuer_mismatch naming the records `asked`
// for and the active issuer.
json foreign_issuer(const ToolBridge& bridge, const json& issuer_nif, const json& asked);

// The stored records the arguments of an act name: its invoice, its budget or its sales notes.
json act_records(const json& args);

// {ok, invoice: {id, issuer_name, issuer_nif, number, invoice_type, issue_date, customer,
// customer_nif, total, aeat_status}} of the active issuer's stored invoice, or not_found,
// mirrored, issuer_mismatch or the detail's own failure.
json invoice_brief(const ToolBridge& bridge, const json& invoice_id);

// The approval summaries of rectify_invoice and annul_invoice without the record's card: the
// stored invoice's brief, titled, with the rectificative's type; or the brief's refusal.
json rectify_summary(const ToolBridge& bridge, const json& args);
json annul_summary(const ToolBridge& bridge, const json& args);

json summarize_issue(const ToolContext& ctx, const json& args);
json summarize_rectify(const ToolContext& ctx, const json& args);
json summarize_annul(const ToolContext& ctx, const json& args);
json summarize_email(const ToolContext& ctx, const json& args);

// The approval summary of issue_invoice is its card: the preview with every field the stored
// invoice carries (whole parties, bank details, dates, description, lines with their codes) and
// the marks of what differs from the saved customer and the issuer's saved accounts; the
// summaries of the other invoice acts carry the same card of the invoice they would store.
// Null when the card built again as the approved action runs is the one approved (its
// expected number apart); else issuer_mismatch (the invoice would be another issuer's) or
// changed_since_approval.
// The refusal names the records `asked` for, the act's (act_records), and the issuer.
json card_drift(const json& approved, const json& fresh, const json& asked);

// The card of the invoice the bridge method (convert_budget_to_invoice, invoice_sales_notes,
// cancel_invoice, annul_invoice) would store for the arguments by name, laid out as
// issue_invoice's and with `summary`'s members over it; or the method's refusal, or
// issuer_mismatch when that invoice is not the acting issuer's (no_active_issuer raised when
// there is none).
json with_act_card(const ToolBridge& bridge, json summary, const std::string& method,
                   const json& args);

// The bridge method's answer to the arguments. In an approved run, the record it is about to
// store is compared, under the chain lock, with the approved card (its card laid out as
// with_act_card's, `summary` over it): any difference refuses the act (card_drift) with nothing
// stored, so what is issued is exactly what the user approved.
json approved_act(const ToolContext& ctx, const json& summary, const std::string& method,
                  const json& args);
// create_invoice of the payload, as approved_act runs an act: in an approved run refused with
// issuer_mismatch when the payload names another issuer than the card, or when the invoice
// about to be stored no longer gives the approved card.
json issue_approved(const ToolContext& ctx, const json& payload);

}  // namespace qv::mcp::tools
