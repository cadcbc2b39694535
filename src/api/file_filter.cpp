/*
 * Reads a dialog filter from its caption and turns its patterns into globs that ignore case,
 * splitting them at each semicolon.
 */
#include "api/file_filter.h"

#include <algorithm>

#include "utils/unicode_text.h"

namespace qv::api {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The two cases of an ASCII letter differ only in bit 0x20: 'n' is 0x6E and 'N' is 0x4E. Other
// characters must not be passed.
char other_case(char c) { return static_cast<char>(c ^ 0x20); }

std::string caseless_glob(std::string_view pattern) {
  std::string glob;
  // Letters inside an existing [...] stay as written, since a nested bracket would break the
  // class.
  bool in_class = false;
  for (const char c : pattern) {
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (!in_class && is_ascii_letter(c)) {
      glob += '[';
      glob += c;
      glob += other_case(c);
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

}  // namespace

FileFilter file_filter_from_text(std::string_view text) {
  const std::size_t open = text.rfind('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return {std::string(text), "*"};
  }
  const std::string patterns = utils::strip(text.substr(open + 1, close - open - 1));
  return {std::string(text), patterns.empty() ? "*" : patterns};
}

std::vector<std::string> glob_patterns(const FileFilter& filter) {
  std::vector<std::string> globs;
  std::string_view rest = filter.pattern;
  while (!rest.empty()) {
    // Without a further ";" the end is capped at the text's size, so the last pattern is taken
    // whole and the loop ends.
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string pattern = utils::strip(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (pattern.empty()) continue;
    globs.push_back(pattern == "*.*" ? "*" : caseless_glob(pattern));
  }
  return globs;
}

}  // namespace qv::api
