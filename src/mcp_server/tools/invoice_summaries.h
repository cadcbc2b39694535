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

// {ok, invoice: {id, number, invoice_type, issue_date, customer, customer_nif, total,
// aeat_status}} of the stored invoice, or not_found, mirrored or the detail's own failure.
json invoice_brief(const ToolBridge& bridge, const json& invoice_id);

json summarize_issue(const ToolContext& ctx, const json& args);
json summarize_rectify(const ToolContext& ctx, const json& args);
json summarize_annul(const ToolContext& ctx, const json& args);
json summarize_email(const ToolContext& ctx, const json& args);

// Null when the payload, rebuilt as the approved action runs, still shows what the approved
// summary showed (its expected number apart); else issuer_mismatch (another issuer is active
// now), the refusal of the rebuilt preview, or changed_since_approval.
json approval_drift(const ToolBridge& bridge, const json& approved, const json& payload);

}  // namespace qv::mcp::tools
