// How the delivery-note rules read the values of a payload or a stored note: "not given" (absent,
// null, empty text, 0 or false), the text form of a value, and ids that must be integers.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services::sales_note_values {

// The key is present with a value that is not null, empty text, 0 or false.
bool given(const json& data, const char* key);
// A text as it stands, a number in its usual notation, "" for a value not given.
std::string text_form(const json& value);
// text_form of the key's value ("" when absent).
std::string text_of(const json& data, const char* key);
// An integer, integer text or a number cut to its integer part; std::invalid_argument naming
// `what` for anything else.
int64_t required_int(const json& value, const char* what);

}  // namespace qv::services::sales_note_values
