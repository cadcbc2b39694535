// The loose readings of values that the program's records and settings rely on: numbers given
// as text, truthiness, the text of a number. They follow the familiar dynamic-language rules
// (float("1e3"), int(" 7 "), bool([]), str(0.1)), with one difference: a non-finite number
// ("inf", "nan", 1e400) is refused unless the caller asks for it, so it cannot reach a total or
// a stored record by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::utils {

// The text as float() and int() read it: every non-ASCII white-space character a space, every
// non-ASCII decimal digit ("١", "１") its ASCII digit, ASCII kept as it is, then the ASCII white
// space (space, \t, \n, \v, \f, \r) around it removed. None when the text is not UTF-8 or holds
// another non-ASCII character. The separators U+001C-U+001F stay, so no number reads then.
std::optional<std::string> ascii_number_text(std::string_view text);

// Whether a reading gives the non-finite numbers float() gives: "inf", "infinity" and "nan" in
// any case after an optional sign ("-nan" keeps its sign bit), and an overflow ("1e400") as
// infinity.
enum class NonFinite { refuse, accept };

// float(text): the text as ascii_number_text gives it, underscores allowed between digits; none
// when it is not a number, or the number is not finite and `non_finite` refuses it.
std::optional<double> parse_float(std::string_view text, NonFinite non_finite = NonFinite::refuse);

// int(text): as ascii_number_text gives it, an optional sign, decimal digits, underscores
// between digits; none otherwise or when it does not fit 64 bits.
std::optional<int64_t> parse_int(std::string_view text);

// float(value) of a dynamic value: numbers and booleans convert, texts as parse_float, anything
// else (null, arrays, objects) gives none.
std::optional<double> to_float(const json& value);

// int(value): floats truncate toward zero, booleans give 0/1, texts as parse_int.
std::optional<int64_t> to_int(const json& value);

// bool(value): null, false, 0, 0.0, "", [] and {} are false; everything else true.
bool truthy(const json& value);

// str(value) of a float: the shortest text that reads back to the same bits, with ".0" for
// whole numbers and exponent form outside [1e-4, 1e16) ("1e+16", "1.5e-05", "inf", "nan").
std::string float_repr(double value);

// str(value) of a scalar: texts unchanged, null "None", booleans "True"/"False", integers in
// decimal, floats as float_repr; arrays and objects as compact JSON text.
std::string to_str(const json& value);

}  // namespace qv::utils
