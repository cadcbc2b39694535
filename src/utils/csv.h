// Writing CSV text for spreadsheet programs: a field is quoted only when it holds the
// delimiter, a double quote, CR or LF, with every inner double quote doubled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::utils {

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string csv_field(std::string_view text, char delimiter);

// The fields joined by `delimiter`, followed by `line_end`.
std::string csv_line(const std::vector<std::string>& fields, char delimiter,
                     std::string_view line_end);

}  // namespace qv::utils
