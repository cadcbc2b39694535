// Text readings of the settings groups, as the dynamic-language forms they follow behave on
// Unicode text: strip(), upper(), and a cut after a number of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::config::settings_text {

// str.strip(): Unicode white space at both ends removed.
std::string strip(std::string_view text);

// str.upper(): full Unicode upper-case mapping ("ß" becomes "SS").
std::string upper(std::string_view text);

// The number of code points of UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

// The last `count` code points of UTF-8 text.
std::string last_code_points(std::string_view text, std::size_t count);

}  // namespace qv::config::settings_text
