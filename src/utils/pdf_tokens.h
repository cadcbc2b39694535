// The PDF library's tokens read from a file's bytes as the library reads them, for the checks
// that look at a file before the library parses it: its white space and delimiters, its numbers
// (an offset table's by strtol, a value's by its own rule) and its names (escapes decoded).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utils::pdf {

bool is_white(char c);
bool is_delimiter(char c);

// After the white space and comments at `at`.
std::size_t skip_blank(std::string_view bytes, std::size_t at);

// The longest token the library reads: it keeps this many bytes of a longer one and reads the
// rest as the next token.
inline constexpr std::size_t MAX_TOKEN_BYTES = 4095;

// The end of the regular token (no white space, no delimiter) that starts at `at`, as the library
// cuts it.
std::size_t regular_end(std::string_view bytes, std::size_t at);

// The regular token that ends before `end`, past the white space and comments there (a comment
// on its line skipped as the library skips it reading forwards); `end` becomes where it starts.
std::string_view token_before(std::string_view bytes, std::size_t& end);

// The blanks the library skips after the keyword "stream" before the data's line end: spaces
// and tabs.
std::size_t skip_stream_padding(std::string_view bytes, std::size_t at);

// A token read where the library expects a number (an object's number and generation, an object
// stream's table): by strtol in base 10, which takes a sign and stops at the first byte that is
// not a digit ("0abc" is 0, "+4" is 4), clamped to the range of a long; none without a digit.
std::optional<long long> listed_number(std::string_view token);

// A token read as a value: an integer when it holds only digits and signs, whatever strtoll
// makes of them ("00-6" is 0); none for a real, a keyword or anything else.
std::optional<long long> integer_value(std::string_view token);

// The name a raw token (without its slash) stands for, its #xx escapes decoded by the library.
std::string name_text(std::string_view raw);

}  // namespace qv::utils::pdf
