// The dry run of an invoice: the bridge's own checks and the record built in memory as issuing
// would build it, answered as parties, lines, totals and the number it is expected to get.
// Writes nothing and reserves no number.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
}

namespace qv::mcp::tools {

class ToolBridge;

// The invoice's own part of a preview: type, date, the number it is expected to get, parties,
// lines with their figures and the totals.
json invoice_view(const ToolBridge& bridge, const models::Invoice& invoice);

// The preview of a payload made by build_payload, or the refusal of its validation
// (validation_failed, invalid_recipient_nif, invalid_issuer_nif, no_items; each with
// `errors`) or of its building (build_failed).
json preview(const ToolBridge& bridge, const json& payload);

}  // namespace qv::mcp::tools
