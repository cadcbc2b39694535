/*
 * Copies the text piece by piece up to each opening brace, then either substitutes a value or
 * keeps the brace.
 */
#include "config/placeholders.h"

namespace qv::config {

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values) {
  return fill_placeholders(text, std::span<const Placeholder>(values.begin(), values.size()));
}

std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values) {
  std::string filled;
  filled.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find('{', position);
    if (open == std::string_view::npos) break;
    filled.append(text, position, open - position);
    const Placeholder* match = nullptr;
    for (const Placeholder& placeholder : values) {
      const std::string_view rest = text.substr(open + 1);
      // The closing brace must follow directly, so "name" does not match "{names}". With duplicate
      // names the first entry wins.
      if (rest.starts_with(placeholder.name) && rest.size() > placeholder.name.size() &&
          rest[placeholder.name.size()] == '}') {
        match = &placeholder;
        break;
      }
    }
    if (match != nullptr) {
      filled.append(match->value);
      position = open + match->name.size() + 2;
    } else {
      // Only the brace is consumed, so a placeholder right behind it is still found: "{{nif}" with
      // nif "X1" gives "{X1".
      filled.push_back('{');
      position = open + 1;
    }
  }
  filled.append(text, position, std::string_view::npos);
  return filled;
}

}  // namespace qv::config
