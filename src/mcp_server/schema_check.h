// The argument check of tool calls: JSON Schema verdicts for the keywords the tool schemas are
// built from (type, properties, additionalProperties, required, enum, minimum, maximum, items,
// minItems, description). A schema with any other keyword is refused when the tool registers.
#pragma once

#include <optional>
#include <string>

#include "utils/json_fwd.h"

namespace qv::mcp {

// Throws std::invalid_argument naming the first keyword (or value) the check does not know.
void check_schema_keywords(const json& schema);
// Why `value` fails `schema` ("arguments.items[0]: missing required property 'unit_price'"),
// or nothing when it passes. A boolean is never a number; 1.0 is an integer.
std::optional<std::string> schema_violation(const json& schema, const json& value);

}  // namespace qv::mcp
