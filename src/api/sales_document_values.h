// The shapes in which quotes, proformas and contracts cross the bridge, and the readings of the
// page's values they share: the budget object and its list row, the document kind, the date of
// a budget form and the contract row with its workflow flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/budget.h"
#include "models/contract.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::api {

// The budget's dictionary form with full_budget_number added at the end; {} for none.
json serialize_budget(const std::optional<models::Budget>& budget);
// A plain map as the budget object: its keys, then full_budget_number = its budget_number ("" when
// missing), the series not joined in; {} for null.
json serialize_budget_map(const json& map);

// The 18-key row of a budget list from a stored summary row.
json budget_row(const json& summary);

// "proforma" for exactly that text once trimmed, else "budget".
std::string budget_kind(const json& kind);

// A budget form's date: the trimmed text read as %Y-%m-%d, %d/%m/%Y, %Y-%m-%dT%H:%M:%S in that
// order, then as any ISO 8601 date-time; none for a false value or text none of them reads.
std::optional<utils::DateTime> parse_budget_date(const json& raw);

// The contract's dictionary form followed by status_display and the six workflow flags; {} for
// none.
json serialize_contract(const std::optional<models::Contract>& contract);

// A text argument as the page sent it; std::invalid_argument naming `name` for anything that is
// not text.
std::string text_argument(const json& value, std::string_view name);

}  // namespace qv::api
