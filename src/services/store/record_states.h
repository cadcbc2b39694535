// How a stored AEAT state is matched against the states a rule names.
#pragma once

#include <initializer_list>
#include <string_view>

namespace qv::services {

// The status is one of `states`, alone or followed by ":" and a detail; case-sensitive and
// never a substring test, so "Incorrecto" is not "Correcto".
bool is_status_among(std::string_view status, std::initializer_list<std::string_view> states);

}  // namespace qv::services
