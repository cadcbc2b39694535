/*
 * Scans a PDF's raw bytes by position, without parsing the document. The forward functions take a
 * position and return the next one, while token_before walks backwards and moves its caller's end,
 * so repeated calls yield earlier tokens. Both number readers share one strtol-like parser and
 * differ in what they let reach it.
 */
#include "utils/pdf_tokens.h"

#include <podofo/podofo.h>

#include <algorithm>
#include <climits>

namespace qv::utils::pdf {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtol's reading of `text` in base 10, past the white space it skips; none without a digit.
std::optional<long long> strtol_of(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at >= text.size() || !is_digit(text[at])) return std::nullopt;
  long long value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    const int digit = text[at] - '0';
    // Tested before multiplying, so the sum never overflows: past the limit the result clamps to
    // LONG_MAX or, after a minus, LONG_MIN.
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

bool is_white(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_delimiter(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

std::size_t skip_blank(std::string_view bytes, std::size_t at) {
  while (at < bytes.size()) {
    if (is_white(bytes[at])) {
      ++at;
    } else if (bytes[at] == '%') {
      while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
    } else {
      break;
    }
  }
  return at;
}

std::size_t regular_end(std::string_view bytes, std::size_t at) {
  // `at` must not lie past the end of `bytes`, since the unsigned subtraction would wrap.
  const std::size_t longest = at + std::min(MAX_TOKEN_BYTES, bytes.size() - at);
  while (at < longest && !is_white(bytes[at]) && !is_delimiter(bytes[at])) ++at;
  return at;
}

std::string_view token_before(std::string_view bytes, std::size_t& end) {
  // Each round drops trailing white space, then cuts the line at its first '%'. Cutting can expose
  // more white space or an earlier comment line, hence the loop: "12 % x\n" becomes "12 % x", then
  // "12 ", then "12".
  for (;;) {
    while (end > 0 && is_white(bytes[end - 1])) --end;
    std::size_t line = end;
    while (line > 0 && bytes[line - 1] != '\n' && bytes[line - 1] != '\r') --line;
    const std::size_t comment = bytes.substr(line, end - line).find('%');
    if (comment == std::string_view::npos) break;
    end = line + comment;
  }
  std::size_t start = end;
  while (start > 0 && !is_white(bytes[start - 1]) && !is_delimiter(bytes[start - 1])) --start;
  // Empty when a delimiter or the start of the bytes comes directly before; `end` then stays at
  // that spot.
  const std::string_view token = bytes.substr(start, end - start);
  end = start;
  return token;
}

std::size_t skip_stream_padding(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
  return at;
}

std::optional<long long> listed_number(std::string_view token) { return strtol_of(token); }

std::optional<long long> integer_value(std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (const char c : token) {
    // The point in "1.5" ends it here, where listed_number would answer 1.
    if (!is_digit(c) && c != '-' && c != '+') return std::nullopt;
  }
  // strtoll, which a long matches here; a token of signs alone is 0 to it.
  return strtol_of(token).value_or(0);
}

std::string name_text(std::string_view raw) {
  if (raw.find('#') == std::string_view::npos) return std::string(raw);
  return PoDoFo::PdfName::FromEscaped(raw.data(), static_cast<PoDoFo::pdf_long>(raw.size()))
      .GetName();
}

}  // namespace qv::utils::pdf
