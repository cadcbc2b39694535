/*
 * Hands byte strings to read_request_head and checks the HttpHead that comes back, with no socket
 * or server involved. The state is settled first: the other members are compared only in tests
 * that have asserted State::whole. From there the checks follow what a caller needs next: where
 * the head ends, how the body is framed, whether the connection closes, and which bytes go on to
 * the HTTP library. Each call gets all the bytes so far in one string, so the cases share nothing
 * and their order does not matter.
 */
#include "utils/http_server_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::utils {
namespace {

using State = HttpHead::State;

// Where a head stands while its bytes arrive: a fault shows as soon as its bytes do, a sound
// head that is not yet whole waits, and the bound on a line counts its CR LF.
TEST(HttpServerHeadTest, AHeadIsUnreadableAsSoonAsItsBytesShowIt) {
  // Deliberately stops short of the blank line, so a case can add fields of its own. In an
  // appended "\r\n\r\n" the first pair ends the added field and the second ends the head; a case
  // without it tests a head still arriving.
  const std::string line = "GET /x HTTP/1.1\r\nHost: h\r\n";
  // Wraps a target in an otherwise sound, complete head, so the expected state depends on the
  // target alone.
  auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  };
  // The lengths at the bound add up as follows: "X: " is 3 bytes and CR LF 2, so HEAD_LINE_MAX - 5
  // letters fill the line exactly. With "X: %" the line is 4 + (HEAD_LINE_MAX - 8) + 2, two bytes
  // short as sent, and the two bytes gained when "%" becomes "%25" bring it to the bound. For
  // targets, "%250a" stays readable because it is an encoded percent followed by the text "0a",
  // not an encoded LF.
  const struct {
    const char* name;
    std::string input;
    // partial means that more bytes may still complete the head, unreadable that no further bytes
    // can mend it. That is why the second Host is refused although its head has no blank line yet.
    State state;
  } cases[] = {
      {"nothing yet", "", State::partial},
      {"a request line still arriving", "GET /x HT", State::partial},
      {"a CR still waiting for its LF", line + "X-A: a\r", State::partial},
      {"a bare LF before the head is whole", line + "X-A: a\nX-B", State::unreadable},
      {"a bare CR before the head is whole", line + "X-A: a\rb", State::unreadable},
      {"an unfinished line already past the bound", line + std::string(HEAD_LINE_MAX, 'a'),
       State::unreadable},
      {"a line at the bound", line + "X: " + std::string(HEAD_LINE_MAX - 5, 'a') + "\r\n\r\n",
       State::whole},
      {"a line one byte past the bound",
       line + "X: " + std::string(HEAD_LINE_MAX - 4, 'a') + "\r\n\r\n", State::unreadable},
      {"a line at the bound once its percents are handed on",
       line + "X: %" + std::string(HEAD_LINE_MAX - 8, 'a') + "\r\n\r\n", State::whole},
      {"a line past the bound once its percents are handed on",
       line + "X: %" + std::string(HEAD_LINE_MAX - 7, 'a') + "\r\n\r\n", State::unreadable},
      {"an unfinished line past the bound once handed on",
       line + "X: " + std::string(HEAD_LINE_MAX / 3, '%'), State::unreadable},
      {"a request line of only a line end", "\r\n" + line + "\r\n", State::unreadable},
      {"a folded line", line + "X-A: a\r\n b\r\n\r\n", State::unreadable},
      {"a name spaced from its colon", line + "X-A : a\r\n\r\n", State::unreadable},
      {"a line without a colon", line + "X-A a\r\n\r\n", State::unreadable},
      {"an empty name", line + ": a\r\n\r\n", State::unreadable},
      {"a length past 64 bits", line + "Content-Length: 99999999999999999999999\r\n\r\n",
       State::unreadable},
      {"a length with a sign", line + "Content-Length: +1\r\n\r\n", State::unreadable},
      {"two lengths named in other cases", line + "content-length: 1\r\nCONTENT-LENGTH: 1\r\n\r\n",
       State::unreadable},
      {"a target with a byte above 0x7F", "GET /\xC3\xA9 HTTP/1.1\r\n\r\n", State::unreadable},
      {"a method the library does not read", "PROPFIND /x HTTP/1.1\r\n\r\n", State::unreadable},
      {"a value with UTF-8 text", line + "X-Name: Logro\xC3\xB1o\r\n\r\n", State::whole},
      {"HTTP/1.0 without fields", "GET /x HTTP/1.0\r\n\r\n", State::whole},
      {"HTTP/1.1 without a Host", "GET /x HTTP/1.1\r\nX-A: a\r\n\r\n", State::unreadable},
      {"a second Host", line + "host: evil.example\r\n", State::unreadable},
      {"a second Host on HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       State::unreadable},
      {"a Host with a space", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", State::unreadable},
      {"a Host with a path", "GET /x HTTP/1.1\r\nHost: a/x\r\n\r\n", State::unreadable},
      {"a Host with user information", "GET /x HTTP/1.1\r\nHost: u@a\r\n\r\n", State::unreadable},
      {"a Host past ASCII", "GET /x HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n", State::unreadable},
      {"an empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", State::whole},
      {"an IPv6 Host with a port", "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", State::whole},
      {"an IPv6 Host out of brackets", "GET /x HTTP/1.1\r\nHost: ::1\r\n\r\n", State::unreadable},
      {"a Host with two ports", "GET /x HTTP/1.1\r\nHost: a:80:81\r\n\r\n", State::unreadable},
      {"a Host with an open bracket", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", State::unreadable},
      {"a Host past its bracket", "GET /x HTTP/1.1\r\nHost: [::1]x\r\n\r\n", State::unreadable},
      {"a Host with a lone percent", "GET /x HTTP/1.1\r\nHost: a%2\r\n\r\n", State::unreadable},
      {"a Host with letters in its port", "GET /x HTTP/1.1\r\nHost: a:8o\r\n\r\n",
       State::unreadable},
      {"a Host with an empty port", "GET /x HTTP/1.1\r\nHost: a:\r\n\r\n", State::whole},
      {"an IPv6 Host with a zone", "GET /x HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n",
       State::whole},
      {"an encoded LF", get("/v1/hub/push%0a"), State::unreadable},
      {"an encoded CR in capitals", get("/mcp%0D"), State::unreadable},
      {"an encoded NUL in the query", get("/x?a=%00"), State::unreadable},
      {"an encoded DEL", get("/x%7f"), State::unreadable},
      {"a line end encoded as a code point", get("/health%u000A"), State::unreadable},
      {"an encoded space and slash", get("/a%20b%2F?q=%41+%7E"), State::whole},
      {"an encoded percent before digits", get("/a%250a"), State::whole},
      {"a percent without two hex digits", get("/a%0g%u00zz%"), State::whole},
      {"a code point past the controls", get("/a%u0100"), State::whole},
      {"a second question mark", get("/a?b=1?c"), State::unreadable},
  };
  for (const auto& c : cases) {
    // All rows share one expectation below, so the name is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(read_request_head(c.input).state, c.state);
  }
}

TEST(HttpServerHeadTest, AWholeHeadIsReadWithItsFraming) {
  // Carries a length and a transfer coding together: the head still counts as whole and both are
  // reported, so choosing between them is left to the caller.
  const std::string head =
      "POST /mcp?a=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  v w \t\r\nX-Empty:\r\n"
      "Content-Length: 007\r\nTransfer-Encoding: gzip\r\nExpect: 100-continue\r\n\r\n";
  // The start of a body follows the head, to show that reading stops at the blank line and that an
  // unfinished body does not make the head partial.
  const HttpHead read = read_request_head(head + "{\"body\"");
  ASSERT_EQ(read.state, State::whole);
  // The size includes the closing blank line, so it is also the offset of the first body byte in
  // the input.
  EXPECT_EQ(read.size, head.size());
  EXPECT_EQ(read.method, "POST");
  EXPECT_EQ(read.target, "/mcp?a=1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Comparing vectors checks order, spelling and count at once. Spaces and tabs around a value are
  // dropped while the space inside "v w" stays, and a field with no value is kept as an empty
  // string.
  EXPECT_EQ(read.fields, (Fields{{"Host", "h"},
                                 {"X-Mixed-Case", "v w"},
                                 {"X-Empty", ""},
                                 {"Content-Length", "007"},
                                 {"Transfer-Encoding", "gzip"},
                                 {"Expect", "100-continue"}}));
  // The number is parsed apart from the field, which keeps its text "007".
  EXPECT_EQ(read.content_length, 7u);
  // Set by gzip here, so the flag does not depend on the coding being chunked.
  EXPECT_TRUE(read.transfer_coding);
  EXPECT_TRUE(read.expects);

  const HttpHead bare = read_request_head("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // An absent length is nullopt, which keeps it distinct from a declared length of 0.
  EXPECT_EQ(bare.content_length, std::nullopt);
  EXPECT_FALSE(bare.transfer_coding);
  EXPECT_FALSE(bare.expects);
}

// A Connection field is a list of tokens in any case, in one field or several: "close"
// anywhere closes; HTTP/1.0 keeps its connection only when "keep-alive" is listed.
TEST(HttpServerHeadTest, AConnectionFieldIsReadAsATokenList) {
  const struct {
    const char* name;
    const char* version;
    // Each field brings its own CR LF; an empty string adds no line at all.
    std::string fields;
    bool close;
  } cases[] = {
      {"no field", "HTTP/1.1", "", false},
      {"close", "HTTP/1.1", "Connection: close\r\n", true},
      {"Close in capitals", "HTTP/1.1", "Connection: Close\r\n", true},
      {"close after keep-alive", "HTTP/1.1", "Connection: keep-alive, close\r\n", true},
      {"close without spaces in a list", "HTTP/1.1", "Connection: upgrade,CLOSE,te\r\n", true},
      {"close in a second field", "HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n",
       true},
      {"a token that only begins with close", "HTTP/1.1", "Connection: closed, x-close\r\n", false},
      {"keep-alive", "HTTP/1.1", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0 with no field", "HTTP/1.0", "", true},
      {"HTTP/1.0 with Keep-Alive", "HTTP/1.0", "Connection: Keep-Alive\r\n", false},
      {"HTTP/1.0 with keep-alive and close", "HTTP/1.0", "Connection: keep-alive, close\r\n", true},
      // Read as sent, never percent-decoded.
      {"close percent-encoded", "HTTP/1.1", "Connection: %63lose\r\n", false},
      {"close encoded as a code point", "HTTP/1.1", "Connection: %u0063lose\r\n", false},
      {"HTTP/1.0 with keep-alive percent-encoded", "HTTP/1.0", "Connection: %6Beep-alive\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last "\r\n" is the blank line, coming right after Host when the row has no fields. Host
    // is sent with HTTP/1.0 too, so that rows differ only in version and Connection.
    const HttpHead head = read_request_head(std::string("GET / ") + c.version + "\r\nHost: h\r\n" +
                                            c.fields + "\r\n");
    // A failure here leaves the whole test, not just this row, since close is worth comparing only
    // for a whole head.
    ASSERT_EQ(head.state, State::whole);
    EXPECT_EQ(head.close, c.close);
  }
}

// Field values are read as sent, and the head is handed on so that the HTTP library, which
// percent-decodes field values, reads each as sent too: every "%" after a field's colon becomes
// "%25"; the request line and the field names go as they came.
TEST(HttpServerHeadTest, FieldValuesAreReadAndHandedOnAsSent) {
  // Puts a "%" in the target, in a field name and in values, because only those in values may
  // change.
  const std::string head =
      "GET /a%20b?q=%41 HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\nX-%41: 100%25 %63lose\r\n"
      "Expect: 100-%63ontinue\r\nX-Code: %u0063\r\n\r\n";
  const HttpHead read = read_request_head(head + "body");
  ASSERT_EQ(read.state, State::whole);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The fields hold the values as sent, not the escaped form: a caller sees "100-%63ontinue",
  // which is not the text "100-continue".
  EXPECT_EQ(read.fields, (Fields{{"Host", "[fe80::1%25eth0]"},
                                 {"X-%41", "100%25 %63lose"},
                                 {"Expect", "100-%63ontinue"},
                                 {"X-Code", "%u0063"}}));
  // Five percents stand in values, so this text is ten bytes longer than the head received, and
  // offsets into one do not fit the other. Decoding "%2525" once gives back the "%25" that was
  // sent. The "body" bytes after the head are left out.
  EXPECT_EQ(read.handed_on,
            "GET /a%20b?q=%41 HTTP/1.1\r\nHost: [fe80::1%2525eth0]\r\nX-%41: 100%2525 %2563lose\r\n"
            "Expect: 100-%2563ontinue\r\nX-Code: %25u0063\r\n\r\n");
  // No value holds a "%": the head goes as it came.
  EXPECT_EQ(read_request_head("GET /a%20b HTTP/1.1\r\nHost: h\r\n\r\n").handed_on, "");
}

}  // namespace
}  // namespace qv::utils
