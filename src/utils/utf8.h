// Reading UTF-8 text code point by code point, with ill-formed bytes handled as the Unicode
// standard recommends: each maximal ill-formed subpart counts as one error (U+FFFD when
// replaced), surrogates and overlong forms included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utils {

// The code point that starts at a byte, or -1 for an ill-formed sequence, and how many bytes
// it covers (at least one).
struct Utf8Step {
  int32_t code_point;
  std::size_t length;
};

// The step at `pos`, which must lie inside `text`.
Utf8Step next_code_point(std::string_view text, std::size_t pos);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view text);

// The code points of the text, each ill-formed sequence as U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t c);

// The text with each ill-formed sequence replaced by U+FFFD; well-formed bytes unchanged.
std::string replace_ill_formed(std::string_view text);

// Calls `visit(begin, end, code_point)` for each step (code_point -1 for ill-formed bytes) until
// it answers false.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = next_code_point(text, pos);
    if (!visit(pos, pos + step.length, step.code_point)) return;
    pos += step.length;
  }
}

}  // namespace qv::utils
