// The program's MIME writer: multipart/mixed messages with base64 parts, RFC 2047 encoded words
// for non-ASCII header text, RFC 2231 file names, CR LF line ends. Header values that carry a
// CR, LF or NUL are refused, so no caller can inject a header.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::utils::mime {

// A header value, a file name or an address that cannot be written safely.
class MimeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Part {
  std::string content_type;  // "text/plain", "application/pdf", ...
  std::string charset;       // set for text parts ("utf-8")
  std::string filename;      // set for attachments: Content-Disposition attachment
  std::string data;          // raw bytes, written as base64
};

struct Message {
  // Headers in the order they are written; values are plain text, encoded when written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Part> parts;
};

// The mailbox "Display Name <address>" as a header value: the name quoted where RFC 5322 needs
// it ("Empresa, S.L." stays one mailbox) or as encoded words when it is not ASCII; the address
// alone when the name is empty. Refuses CR, LF, NUL and angle brackets in the address.
std::string mailbox(std::string_view display_name, std::string_view address);

// Header text as written: unchanged when printable ASCII, else RFC 2047 "B" encoded words of
// UTF-8 folded onto continuation lines. Refuses CR, LF and NUL.
std::string encode_header_text(std::string_view text);

// The whole message as it goes on the wire: MIME-Version, the headers, the multipart body with
// `boundary` (a fresh random one when empty). Header values named From, To, Cc, Reply-To must
// already be mailboxes (see `mailbox`) and are written unchanged after the CR/LF check.
std::string serialise(const Message& message, std::string boundary = {});

}  // namespace qv::utils::mime
