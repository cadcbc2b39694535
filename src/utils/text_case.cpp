/*
 * Maps ASCII letters byte by byte in a copy, so the length stays the same and multi-byte UTF-8
 * sequences pass through intact.
 */
#include "utils/text_case.h"

namespace qv::utils {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace qv::utils
