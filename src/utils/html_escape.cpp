/*
 * Escapes in a single pass over the input, so an ampersand it writes is never escaped again: "<"
 * gives "&lt;", not "&amp;lt;".
 */
#include "utils/html_escape.h"

namespace qv::utils {

std::string html_escape(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  // A lower bound only: replacements make the text longer.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe == Apostrophe::escape ? "&#x27;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qv::utils
