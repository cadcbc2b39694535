#include "utils/http_server_head.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "utils/text_case.h"

namespace qv::utils {

namespace {

using State = HttpHead::State;

// The methods the HTTP library reads; any other request line it would answer itself.
constexpr std::array<std::string_view, 10> METHODS = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool token_char(unsigned char c) {
  if (ascii_alnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, space, tab and the bytes above 0x7F: no control byte, no DEL.
bool value_char(unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7F); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the `digits` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A Host value as a URI writes its authority without user information: a name or IPv4
// address (unreserved characters, sub-delims and whole percent-encoded bytes) or an IP
// literal in brackets, then an optional ":" and digits. Empty is allowed.
bool host_value(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!std::all_of(literal.begin(), literal.end(), [](char c) {
          return ascii_alnum(c) || std::string_view(":.%-_~").find(c) != std::string_view::npos;
        })) {
      return false;
    }
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (hex_at(name, i + 1, 2) < 0) return false;
        i += 2;
      } else if (!ascii_alnum(c) &&
                 std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
    port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a percent-encoded byte ("%0A") or code point ("%u000A", which the HTTP library
// decodes too) of the target is a control character: decoded, a path holding one matches no
// route, and a line end in it would be read as the end of a line by whatever logs or forwards
// it.
bool encodes_control(std::string_view target) {
  for (std::size_t at = target.find('%'); at != std::string_view::npos;
       at = target.find('%', at + 1)) {
    const long value = at + 1 < target.size() && target[at + 1] == 'u' ? hex_at(target, at + 2, 4)
                                                                       : hex_at(target, at + 1, 2);
    if (value >= 0 && (value < 0x20 || value == 0x7F)) return true;
  }
  return false;
}

bool read_request_line(std::string_view line, HttpHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (std::find(METHODS.begin(), METHODS.end(), method) == METHODS.end()) return false;
  if (target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7F; }) ||
      encodes_control(target) || std::count(target.begin(), target.end(), '?') > 1) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = method;
  head.target = target;
  head.version = version;
  return true;
}

std::optional<std::size_t> whole_number(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether the connection closes after the answer. A Connection field is a list of tokens named
// in any case: a "close" anywhere closes, whatever else is listed; HTTP/1.0 keeps a connection
// only when a "keep-alive" is listed.
bool closes(const HttpHead& head) {
  bool keep = false;
  for (const auto& [name, value] : head.fields) {
    if (ascii_lower(name) != "connection") continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = value.find(',', start);
      const std::string token = ascii_lower(trimmed(std::string_view(value).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (token == "close") return true;
      keep = keep || token == "keep-alive";
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return head.version == "HTTP/1.0" && !keep;
}

bool read_field(std::string_view line, HttpHead& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view raw = line.substr(colon + 1);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); }) ||
      !std::all_of(raw.begin(), raw.end(), [](char c) { return value_char(c); })) {
    return false;
  }
  const std::string_view value = trimmed(raw);
  const std::string key = ascii_lower(name);
  if (key == "content-length") {
    if (head.content_length) return false;
    head.content_length = whole_number(value);
    if (!head.content_length) return false;
  } else if (key == "transfer-encoding") {
    head.transfer_coding = true;
  } else if (key == "expect") {
    head.expects = true;
  } else if (key == "host") {
    if (head.host || !host_value(value)) return false;
    head.host = true;
  }
  head.fields.emplace_back(name, value);
  return true;
}

// The bytes a field line gains as it is handed on: two for each "%" after its colon.
std::size_t growth(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  return 2 * static_cast<std::size_t>(std::count(line.begin() + colon, line.end(), '%'));
}

// `head`, each "%" after the colon of a field line written "%25".
std::string handed_on(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 8);
  std::size_t start = 0;
  for (bool first = true; start < head.size(); first = false) {
    const std::size_t end = head.find('\n', start) + 1;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = first ? std::string_view::npos : line.find(':');
    if (colon == std::string_view::npos) {
      out += line;
    } else {
      out += line.substr(0, colon);
      for (const char c : line.substr(colon)) {
        out += c;
        if (c == '%') out += "25";
      }
    }
    start = end;
  }
  return out;
}

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpHead read_request_head(std::string_view input) {
  HttpHead head;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = input.find('\n', start);
    const std::string_view line =
        input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const std::size_t cr = line.find('\r');
    // The line as the HTTP library is handed it, whose bound it is.
    const std::size_t handed = line.size() + (start == 0 ? 0 : growth(line));
    if (lf == std::string_view::npos) {
      // An unfinished line may still end well: only a CR before its last byte, or a length
      // already past the bound, shows it cannot.
      const bool bare_cr = cr != std::string_view::npos && cr + 1 < line.size();
      if (bare_cr || handed >= HEAD_LINE_MAX) head.state = State::unreadable;
      return head;
    }
    if (cr == std::string_view::npos || cr + 1 != line.size() || handed + 1 > HEAD_LINE_MAX) {
      head.state = State::unreadable;
      return head;
    }
    const std::string_view content = line.substr(0, cr);
    const bool first = start == 0;
    start = lf + 1;
    if (first ? !read_request_line(content, head)
              : !content.empty() && !read_field(content, head)) {
      head.state = State::unreadable;
      return head;
    }
    if (!first && content.empty()) {
      // HTTP/1.1 names the one host it asks, in one field.
      head.state = head.host || head.version != "HTTP/1.1" ? State::whole : State::unreadable;
      head.close = closes(head);
      head.size = start;
      const bool percent = std::any_of(head.fields.begin(), head.fields.end(), [](const auto& f) {
        return f.second.find('%') != std::string::npos;
      });
      if (percent) head.handed_on = handed_on(input.substr(0, start));
      return head;
    }
  }
}

}  // namespace qv::utils
