/*
 * Builds a multipart/mixed mail as one string: serialise writes the top headers, then each part
 * through append_part, then the closing boundary. Header values take one of two ways: address
 * headers go out as given, expected to be finished mailboxes, and the others pass through
 * encode_header_text. Both ways go through refuse_line_breaks first, and refused input throws
 * MimeError. No state is kept between calls.
 */
#include "utils/mime.h"

#include <openssl/rand.h>

#include <array>

#include "utils/base64.h"
#include "utils/utf8.h"

namespace qv::utils::mime {

namespace {

constexpr std::string_view CRLF = "\r\n";
// Bytes of UTF-8 per encoded word: 45 bytes give 60 base64 characters, so a word
// "=?utf-8?b?...?=" stays within the 75 characters RFC 2047 allows.
constexpr std::size_t WORD_BYTES = 45;
// Longer plain header text is encoded too, so that it can be folded.
constexpr std::size_t MAX_PLAIN_HEADER = 900;

void refuse_line_breaks(std::string_view text, std::string_view what) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw MimeError(std::string(what) + " must not contain line breaks or NUL characters");
  }
}

bool is_plain_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) {
      if (c != '\t') return false;
    }
  }
  // Text holding "=?" counts as not plain even when it is ASCII, because a mail reader could take
  // it for an encoded word; encoding it keeps it literal.
  return text.find("=?") == std::string_view::npos;
}

// RFC 5322 atext, plus the space between atoms of a phrase.
bool is_phrase_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Comma, dot, parentheses and "@" are not in the set, so a name holding one of them is written
  // as a quoted string.
  return std::string_view(" !#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Inside the quotes only these two characters need a backslash: a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void check_header_name(std::string_view name) {
  if (name.empty()) throw MimeError("empty header name");
  for (const unsigned char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) throw MimeError("invalid header name: " + std::string(name));
  }
}

// The match is exact in case, so "to" counts as ordinary text and its value goes through
// encode_header_text.
bool is_address_header(std::string_view name) {
  for (const std::string_view known : {"From", "To", "Cc", "Bcc", "Reply-To", "Sender"}) {
    if (name == known) return true;
  }
  return false;
}

// RFC 2231 attr-char.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string filename_parameter(std::string_view filename) {
  refuse_line_breaks(filename, "A file name");
  if (is_plain_ascii(filename)) return "filename=" + quoted_string(filename);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "filename*=utf-8''";
  // The unsigned type matters: a signed byte above 0x7f would give a negative index into HEX. As
  // an example, "é.pdf" becomes filename*=utf-8''%C3%A9.pdf.
  for (const unsigned char c : filename) {
    if (is_attr_char(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0f];
    }
  }
  return out;
}

std::string random_boundary() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw MimeError("no random bytes for the MIME boundary");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  // The standard base64 alphabet has no underscore, so a line of an encoded body cannot equal a
  // boundary with this prefix.
  std::string out = "=_qv_";
  for (const unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

void append_base64_lines(std::string& out, std::string_view data) {
  const std::string encoded = base64_encode(data);
  // 76 characters is MIME's limit for a base64 line: 100 bytes encode to 136 characters, written
  // as lines of 76 and 60.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out += encoded.substr(at, 76);
    out += CRLF;
  }
}

void append_part(std::string& out, const Part& part) {
  refuse_line_breaks(part.content_type, "A content type");
  out += "Content-Type: " + part.content_type;
  if (!part.charset.empty()) out += "; charset=\"" + part.charset + "\"";
  out += CRLF;
  out += "Content-Transfer-Encoding: base64";
  out += CRLF;
  if (!part.filename.empty()) {
    out += "Content-Disposition: attachment; " + filename_parameter(part.filename);
    out += CRLF;
  }
  // The empty line ends the part's headers. Each body line ends in CR LF, so the boundary that
  // follows starts a line of its own.
  out += CRLF;
  append_base64_lines(out, part.data);
}

}  // namespace

std::string encode_header_text(std::string_view text) {
  refuse_line_breaks(text, "A header value");
  if (is_plain_ascii(text) && text.size() <= MAX_PLAIN_HEADER) return std::string(text);
  std::string out;
  std::size_t word_start = 0;
  std::size_t word_end = 0;
  // Writes the bytes from word_start to word_end as one word and starts the next there. Words
  // after the first go on a continuation line; decoders drop the white space between adjacent
  // encoded words, so folding adds no spaces to the text.
  const auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64_encode(text.substr(word_start, word_end - word_start)) + "?=";
    word_start = word_end;
  };
  // Words end on code-point boundaries, so no character is split between two of them.
  for_each_code_point(text, [&](std::size_t, std::size_t end, int32_t) {
    // Tested before word_end moves, so the word is closed without the current character: after 44
    // ASCII bytes a two-byte character would reach 46, so the 44 are written and it opens the next
    // word.
    if (end - word_start > WORD_BYTES) flush();
    word_end = end;
    return true;
  });
  // The loop writes a word only when a further character overflows it, so the last one is still
  // pending here.
  if (word_end > word_start || out.empty()) flush();
  return out;
}

std::string mailbox(std::string_view display_name, std::string_view address) {
  refuse_line_breaks(address, "An e-mail address");
  refuse_line_breaks(display_name, "A display name");
  if (address.empty() || address.find_first_of("<> \t\",") != std::string_view::npos) {
    throw MimeError("invalid e-mail address: " + std::string(address));
  }
  if (display_name.empty()) return std::string(address);
  std::string phrase;
  // Encoded words are not recognised inside a quoted string, so a name is either encoded or
  // quoted, never both.
  if (!is_plain_ascii(display_name)) {
    phrase = encode_header_text(display_name);
  } else {
    bool atoms_only = true;
    for (const unsigned char c : display_name) atoms_only = atoms_only && is_phrase_char(c);
    phrase = atoms_only ? std::string(display_name) : quoted_string(display_name);
  }
  return phrase + " <" + std::string(address) + ">";
}

std::string serialise(const Message& message, std::string boundary) {
  if (boundary.empty()) boundary = random_boundary();
  std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"";
  out += CRLF;
  out += "MIME-Version: 1.0";
  out += CRLF;
  for (const auto& [name, value] : message.headers) {
    check_header_name(name);
    refuse_line_breaks(value, "A header value");
    // Encoding a finished mailbox could wrap its address in an encoded word too, where it no
    // longer reads as an address.
    out += name + ": " + (is_address_header(name) ? value : encode_header_text(value));
    out += CRLF;
  }
  out += CRLF;
  for (const Part& part : message.parts) {
    out += "--" + boundary;
    out += CRLF;
    append_part(out, part);
  }
  out += "--" + boundary + "--";
  out += CRLF;
  return out;
}

}  // namespace qv::utils::mime
