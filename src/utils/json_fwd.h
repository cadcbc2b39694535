// The dynamic value type of the program: JSON objects that keep their insertion order.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv {
using json = nlohmann::ordered_json;
}  // namespace qv
