#include "config/series_names.h"

#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::config {

bool has_control_character(std::string_view text) {
  bool found = false;
  utils::for_each_code_point(text, [&](std::size_t, std::size_t, int32_t c) {
    found = (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
    return !found;
  });
  return found;
}

std::string series_name_error(std::string_view name) {
  // The length first: the other checks walk the text.
  if (name.size() > SERIES_NAME_LIMIT * 4 || utils::char_count(name) > SERIES_NAME_LIMIT) {
    return "too_long";
  }
  if (has_control_character(name)) return "control_character";
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") {
    return "path_separator";
  }
  return "";
}

}  // namespace qv::config
