// How a dynamic value from the page, an agent or a stored record is read: ids as whole numbers
// (also given as text of digits), amounts where an absent value is 0, texts where an absent
// value is the empty text, calendar days, and fields of objects that may be anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json_fwd.h"

namespace qv::utils {

// A whole number, or text that spells one; throws std::invalid_argument otherwise.
int64_t to_id(const json& value);

// Null, false and empty values give the empty text; text stays as it is; anything else its
// text form.
std::string text_or_empty(const json& value);

// The number of a number or of text that spells one; 0 for null, false and empty values;
// throws std::invalid_argument otherwise.
double number_or_zero(const json& value);

// The value under `key` of an object; null for a missing key or a value that is no object.
json field(const json& object, const char* key);

// A calendar day given as a dynamic value: text "YYYY-MM-DD", or a date-time whose date is
// written so and that parse_iso_datetime reads ("2026-01-31T10:00:00" is 2026-01-31), white
// space around it ignored; answered as "YYYY-MM-DD". None for any other value: another order or
// separator, digits left out, a number, an impossible date.
std::optional<std::string> calendar_day(const json& value);

// text_or_empty, with the empty text read as none.
std::optional<std::string> text_or_none(const json& value);

// The value when it is truthy, else an empty object (an empty list).
json object_or_empty(const json& value);
json list_or_empty(const json& value);

}  // namespace qv::utils
