// Exact JSON text for documents that are hashed, signed, compared byte for byte or stored in a
// fixed layout: the layout of Python's json.dumps.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// How deep JSON may nest, each array or object one level: what comes from outside the program
// (the page, an agent, a stored file) is refused past it, and nothing is written deeper.
inline constexpr int JSON_MAX_DEPTH = 64;

// JSON text or a value over its size or nesting limit.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonLimits {
  std::size_t max_bytes = 64 * 1024 * 1024;
  int max_depth = JSON_MAX_DEPTH;
  // The bare NaN, Infinity and -Infinity that dump_json writes, read back as floats: only for
  // text the program wrote itself (the settings file).
  bool non_finite = false;
};

// The text json::dump(-1, ' ', false, json::error_handler_t::replace) writes of `value` (one line,
// no spaces, non-ASCII text as it is, ill-formed UTF-8 as U+FFFD, non-finite floats as null),
// each well-formed string copied in runs rather than byte by byte: for values that hold long
// texts.
std::string dump_compact_json(const json& value);

// json.dumps(value, ...): floats in their shortest round-trip form ("1.0", "1e+16"), non-finite
// floats as NaN / Infinity / -Infinity, empty containers as [] and {} at every indent. Throws
// JsonLimitError for a value nested deeper than JSON_MAX_DEPTH.
std::string dump_json(const json& value, const JsonTextOptions& options = {});

// JSON as RFC 8259 defines it, every escaped lone surrogate ("\ud800") read as U+FFFD; the
// bare NaN, Infinity and -Infinity only with `limits.non_finite`. Text longer than
// `limits.max_bytes` or nesting deeper than `limits.max_depth` throws JsonLimitError before
// anything is built; malformed text, a number past the range of a double ("1e999") among it,
// throws json::exception. The page's
// messages, the agent's requests and the settings file are all read through here.
json parse_json(std::string_view text, const JsonLimits& limits = {});

// The members parse_json_sparing leaves unbuilt: member `member` of each element of the array
// the outermost object holds under `array`.
struct SparedMembers {
  std::string_view array;
  std::string_view member;
};

// parse_json for a body of many large members that are kept as text (a hub's push): each spared
// member that holds an object is checked as parse_json checks it, but not built. It is an empty
// object in the value answered, and `texts` gets its text as it stands in `text`, element by
// element (empty for an element whose member was built). Where the text cannot be taken apart
// so (an escaped key, a key written twice, an escaped lone surrogate, which the reader mends),
// everything is built and `texts` is left empty. Throws as parse_json does.
json parse_json_sparing(std::string_view text, const JsonLimits& limits,
                        const SparedMembers& spared, std::vector<std::string_view>& texts);

// Whether `value` nests no deeper than `max_depth` levels; walks it without recursion.
bool json_depth_within(const json& value, int max_depth);

// The layout of the settings file: indent 4, ASCII only, members in map order.
std::string dump_settings_json(const json& value);

// JSON the program wrote itself (its own database columns, the tables built into it), read as
// the standard defines it and without the limits of parse_json. Never for text that arrives
// from outside the process. Throws json::parse_error for malformed text.
json parse_trusted_json(std::string_view text);

// parse_trusted_json answering a discarded value (is_discarded()) instead of throwing.
json parse_trusted_json_or_discarded(std::string_view text);
// The same, but of an object keeping only its member `key`: the text is read whole and refused
// as that reader refuses it, without building the members no one reads.
json parse_trusted_json_member_or_discarded(std::string_view text, std::string_view key);

// The elements of the JSON array `text`, which the program or SQLite wrote, as slices of it in
// order, into `out` (cleared first); false for text that is no array. The elements are split
// by their brackets and strings only: read each with plain_json_string or parse_trusted_json.
bool trusted_array_elements(std::string_view text, std::vector<std::string_view>& out);

// The value of the JSON string `token` ("..." with its quotes) when it holds no escape, no
// control character and only well-formed UTF-8, as a slice of it: what parse_trusted_json
// reads, without building it. None for any other token.
std::optional<std::string_view> plain_json_string(std::string_view token);

// The value of the JSON number `token` as a double, as parse_trusted_json reads it and
// to_float converts it; none for any other token and for a number past the range of a double.
std::optional<double> plain_json_number(std::string_view token);

}  // namespace qv::utils
