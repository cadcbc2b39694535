// Exact JSON text for documents that are hashed, signed, compared byte for byte or stored in a
// fixed layout: the layout of Python's json.dumps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::utils {

struct JsonTextOptions {
  // Spaces per level; none writes everything on one line.
  std::optional<int> indent;
  // Every non-ASCII character (and DEL) as a lower-case \uXXXX escape, surrogate pairs above
  // the basic plane.
  bool ensure_ascii = true;
  // Separators between items and between a key and its value; when not given: ", " and ": "
  // on one line, "," and ": " with an indent.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  // Members in code-point order of their keys instead of insertion order.
  bool sort_keys = false;
};

// json.dumps(value, ...): floats in their shortest round-trip form ("1.0", "1e+16"), non-finite
// floats as NaN / Infinity / -Infinity, empty containers as [] and {} at every indent.
std::string dump_json(const json& value, const JsonTextOptions& options = {});

// json.loads(text): JSON as the standard defines it plus the bare NaN, Infinity and -Infinity
// that dump_json writes for non-finite floats. Throws json::parse_error (json::exception).
json parse_json(std::string_view text);

// The layout of the settings file: indent 4, ASCII only, members in map order.
std::string dump_settings_json(const json& value);

}  // namespace qv::utils
