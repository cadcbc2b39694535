// What an invoice series name may hold: with its number it fills the record's invoice number
// (NumSerieFactura), and it names no path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::config {

// The longest invoice number (NumSerieFactura) the agency's schema takes, in characters.
constexpr std::size_t RECORD_NUMBER_LIMIT = 60;
// The fewest digits a number allocated at emission has.
constexpr std::size_t ALLOCATED_DIGITS = 6;
// The longest series: series, "-" and the shortest allocated number fill the invoice number.
constexpr std::size_t SERIES_NAME_LIMIT = RECORD_NUMBER_LIMIT - 1 - ALLOCATED_DIGITS;

// A control character (C0, DEL or C1) anywhere in the text.
bool has_control_character(std::string_view text);

// Why `name` cannot be given to a new series ("too_long", "control_character",
// "path_separator"), or the empty text when it can. "." and ".." count as path separators.
std::string series_name_error(std::string_view name);

}  // namespace qv::config
