// Reading and writing of the purchasing screens' files: the one reader of typed and cell dates.
#pragma once

#include <optional>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

// A date typed in a form or held by a sheet cell as "YYYY-MM-DD": an ISO 8601 date in the first
// ten characters (anything after them ignored), else a whole day-first date up to the first
// blank (d/m/y with "/", "-" or "." as separators, a year of two or four digits, below 100 in
// the 2000s). None for an empty, unreadable or impossible date; never throws.
std::optional<std::string> parse_date(const json& value);

}  // namespace qv::services
