// How a stored AEAT state is matched against the states a rule names.
#pragma once

#include <initializer_list>
#include <string_view>

namespace qv::services {

// The status is one of `states`, alone or followed by ":" and a detail; case-sensitive and
// never a substring test, so "Incorrecto" is not "Correcto".
bool is_status_among(std::string_view status, std::initializer_list<std::string_view> states);

// The agency answered that it already holds a record under the number (code 3000): this record
// or another one, so an annulment of the invoice stands there whichever record carried it.
bool is_duplicate_status(std::string_view status);

}  // namespace qv::services
