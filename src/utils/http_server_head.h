// The HTTP server's one reader of a request head: the request line and the header fields, read
// strictly, so that whatever it takes is read the same way by every reader after it (the HTTP
// library included), and whatever it cannot read exactly is refused before any byte after it is
// taken for a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::utils {

// The longest line of a head, its CR LF included (the HTTP library's own bound on a line).
inline constexpr std::size_t HEAD_LINE_MAX = 8192;

struct HttpHead {
  enum class State {
    partial,     // sound so far, not yet whole
    whole,       // the request line, the fields and the blank line, all sound
    unreadable,  // a line no reader may take one way only: the request is refused
  };
  State state = State::partial;
  std::size_t size = 0;  // bytes of a whole head, its blank line included
  std::string method;
  std::string target;
  std::string version;                                      // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed
  std::optional<std::size_t> content_length;                // the one Content-Length, if any
  bool transfer_coding = false;                             // a Transfer-Encoding field
  bool expects = false;                                     // an Expect field
  bool host = false;                                        // a Host field
  // The connection closes after the answer: a "close" token in a Connection field (tokens in
  // any case, in a list), or HTTP/1.0 without a "keep-alive" token.
  bool close = false;
  // The whole head as the HTTP library is to be handed it, when a field value holds a "%": the
  // library percent-decodes field values, so each "%" of one is written "%25", which it decodes
  // back to the "%" sent. Empty when the head goes as it came.
  std::string handed_on;
};

// Reads the head `input` begins with. Unreadable, as soon as its bytes show it: a line ended by
// a bare LF, a bare CR, a line longer than HEAD_LINE_MAX, a request line other than a known
// method, a target of visible ASCII and HTTP/1.0 or HTTP/1.1 each one space apart, a target
// that encodes a control character ("%0A", "%u000D": once decoded, a line end) or holds a second
// "?" (which the HTTP library refuses by itself), a field name
// that is not a token or is spaced from its colon (a folded line included), a value holding a
// control byte (NUL included), a Content-Length that is empty, repeated or not a whole number,
// a second Host field or one whose value is no host and port, an HTTP/1.1 head without a Host
// field, and a field line that would pass HEAD_LINE_MAX as it is handed on. Every value is read
// as sent, never percent-decoded ("Connection: %63lose" lists no "close").
HttpHead read_request_head(std::string_view input);

// The value of a hexadecimal digit of a percent-encoding, or -1.
int hex_digit(char c);

}  // namespace qv::utils
