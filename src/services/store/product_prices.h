// The rule layer of bulk product changes: the new price of one product after a percentage change.
#pragma once

#include "utils/json_fwd.h"

namespace qv::services {

// The net price after a change of `pct` percent: the net price moved and rounded half-up to
// cents, or, with `on_gross`, the VAT-included price moved and rounded half-up to cents and the
// net derived from it to 6 decimals. An absent (null), zero or empty price counts as 0, and so
// does an absent VAT rate. Fails (std::invalid_argument) only on a price or rate that is not a
// number.
double bulk_price(const json& price, const json& vat_rate, double pct, bool on_gross = false);

}  // namespace qv::services
