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

// Null when the invoice detail is the active issuer's; else issuer_mismatch.
json foreign_issuer(const ToolBridge& bridge, const json& detail);

// {ok, invoice: {id, issuer_name, issuer_nif, number, invoice_type, issue_date, customer,
// customer_nif, total, aeat_status}} of the active issuer's stored invoice, or not_found,
// mirrored, issuer_mismatch or the detail's own failure.
json invoice_brief(const ToolBridge& bridge, const json& invoice_id);

json summarize_issue(const ToolContext& ctx, const json& args);
json summarize_rectify(const ToolContext& ctx, const json& args);
json summarize_annul(const ToolContext& ctx, const json& args);
json summarize_email(const ToolContext& ctx, const json& args);

// The approval summary of issue_invoice is its card: the preview with every field the stored
// invoice carries (whole parties, bank details, dates, description, lines with their codes) and
// the marks of what differs from the saved customer and the issuer's saved accounts; the
// summaries of the other invoice acts carry the same card of the invoice they would store.
// Null when the payload, rebuilt as the approved action runs, still gives the card the user
// approved (its expected number apart); else issuer_mismatch (another issuer is active now),
// the refusal of the rebuilt preview, or changed_since_approval.
json approval_drift(const ToolBridge& bridge, const json& approved, const json& payload);
// Null when the card built again as the approved action runs is the one approved (its
// expected number apart); else issuer_mismatch (the invoice would be another issuer's) or
// changed_since_approval.
json card_drift(const json& approved, const json& fresh);

// The card of the invoice the bridge method (convert_budget_to_invoice, invoice_sales_notes,
// cancel_invoice, annul_invoice) would store for the arguments by name, laid out as
// issue_invoice's and with `summary`'s members over it; or the method's refusal.
json with_act_card(const ToolBridge& bridge, json summary, const std::string& method,
                   const json& args);

}  // namespace qv::mcp::tools
