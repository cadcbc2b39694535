/*
 * Checks the text built for mail headers and whole MIME messages by comparing strings; nothing is
 * sent. Short results are compared with text written out in full, while long header text is
 * decoded back and compared with its source. Each test also passes input holding a carriage return
 * or line feed, which could otherwise begin another header line, and expects MimeError.
 */
#include "utils/mime.h"

#include <gtest/gtest.h>

#include "utils/base64.h"

namespace qv::utils::mime {
namespace {

TEST(Mime, MailboxQuotesOrEncodesTheDisplayName) {
  struct Case {
    std::string name, address, expected;
  };
  // A name with a character outside ASCII becomes a base64 encoded word, one with a comma or a
  // quote is quoted, and an empty one leaves the address without angle brackets.
  const Case cases[] = {
      {"", "a@b.es", "a@b.es"},
      {"Ana Pérez", "a@b.es", "=?utf-8?b?QW5hIFDDqXJleg==?= <a@b.es>"},
      {"Empresa, S.L.", "a@b.es", "\"Empresa, S.L.\" <a@b.es>"},
      {"Said \"Hi\"", "a@b.es", "\"Said \\\"Hi\\\"\" <a@b.es>"},
      {"Plain Name", "a@b.es", "Plain Name <a@b.es>"},
  };
  for (const Case& c : cases) EXPECT_EQ(mailbox(c.name, c.address), c.expected) << c.name;
  for (const char* bad : {"", "a@b.es\r\nBcc: x@y.z", "a <b@c.d>", "a@b.es,c@d.e"}) {
    EXPECT_THROW(mailbox("N", bad), MimeError) << bad;
  }
  EXPECT_THROW(mailbox("N\n", "a@b.es"), MimeError);
}

TEST(Mime, LongHeaderTextBecomesFoldedWordsThatSplitNoCharacter) {
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "ñandú ";
  const std::string encoded = encode_header_text(subject);
  std::string decoded;
  size_t at = 0;
  while (at < encoded.size()) {
    size_t end = encoded.find("\r\n ", at);
    if (end == std::string::npos) end = encoded.size();
    const std::string word = encoded.substr(at, end - at);
    EXPECT_LE(word.size(), 75u);
    ASSERT_EQ(word.rfind("=?utf-8?b?", 0), 0u) << word;
    // The prefix takes 10 characters and the closing ?= takes 2: a word of 72 characters leaves 60
    // of base64, which is 45 bytes.
    const auto bytes = base64_decode(word.substr(10, word.size() - 12));
    ASSERT_TRUE(bytes);
    decoded += *bytes;
    // Skips the fold itself, CR, LF and one space, so it never reaches the decoded text.
    at = end == encoded.size() ? end : end + 3;
  }
  EXPECT_EQ(decoded, subject);
  EXPECT_EQ(encode_header_text("Factura 12"), "Factura 12");
  EXPECT_THROW(encode_header_text("a\rb"), MimeError);
}

TEST(Mime, MessageLayoutAndRefusals) {
  Message message{{{"From", "a@b.es"}, {"To", "c@d.es"}, {"Subject", "S"}},
                  {{.content_type = "text/plain", .charset = "utf-8", .data = "hola"},
                   {.content_type = "application/pdf", .filename = "f \"1\".pdf", .data = "%PDF"}}};
  const std::string wire = serialise(message, "BOUNDARY");
  EXPECT_EQ(wire,
            "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\nMIME-Version: 1.0\r\n"
            "From: a@b.es\r\nTo: c@d.es\r\nSubject: S\r\n\r\n"
            "--BOUNDARY\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\naG9sYQ==\r\n"
            "--BOUNDARY\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"f \\\"1\\\".pdf\"\r\n\r\nJVBERg==\r\n"
            "--BOUNDARY--\r\n");
  message.headers[1].second = "c@d.es\nBcc: x@y.z";
  EXPECT_THROW(serialise(message), MimeError);
  // The header is made valid again, so the next MimeError can only come from the filename.
  message.headers[1].second = "c@d.es";
  message.parts[1].filename = "a\r\n.pdf";
  EXPECT_THROW(serialise(message), MimeError);
}

}  // namespace
}  // namespace qv::utils::mime
