// The rule layer of bulk product changes: the change the page sends, checked, and the new price
// of one product after a percentage change; with the length limits of a category and a unit.
#pragma once

#include <cstddef>

#include "utils/json_fwd.h"

namespace qv::services {

// The longest product category and sale unit, in characters.
inline constexpr std::size_t CATEGORY_MAX = 60;
inline constexpr std::size_t UNIT_MAX = 20;

// A stored price or VAT rate as a number: null, 0 and "" count as 0. Throws
// std::invalid_argument naming `what` for a value that is no number.
double stored_number(const json& value, const char* what);

// The clean form of a bulk change that holds exactly one of price_pct, category and active
// (null counts as empty): {price_pct, on_gross}, {category} (trimmed; null, false, 0 and "" give
// "") or {active: 1|0}. Throws std::invalid_argument whose text is the reason code:
// "change_invalid", "pct_invalid" (a boolean, not a finite number, -100 or less, above 1000, or
// 0) or "category_too_long".
json normalize_change(const json& change);

// The net price after a change of `pct` percent: the net price moved and rounded half-up to
// cents, or, with `on_gross`, the VAT-included price moved and rounded half-up to cents and the
// net derived from it to 6 decimals. An absent (null), zero or empty price counts as 0, and so
// does an absent VAT rate. Fails (std::invalid_argument) only on a price or rate that is not a
// number.
double bulk_price(const json& price, const json& vat_rate, double pct, bool on_gross = false);

}  // namespace qv::services
