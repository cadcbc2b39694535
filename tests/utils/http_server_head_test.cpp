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
  const std::string line = "GET /x HTTP/1.1\r\n";
  const struct {
    const char* name;
    std::string input;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_request_head(c.input).state, c.state);
  }
}

TEST(HttpServerHeadTest, AWholeHeadIsReadWithItsFraming) {
  const std::string head =
      "POST /mcp?a=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  v w \t\r\nX-Empty:\r\n"
      "Content-Length: 007\r\nTransfer-Encoding: gzip\r\nExpect: 100-continue\r\n\r\n";
  const HttpHead read = read_request_head(head + "{\"body\"");
  ASSERT_EQ(read.state, State::whole);
  EXPECT_EQ(read.size, head.size());
  EXPECT_EQ(read.method, "POST");
  EXPECT_EQ(read.target, "/mcp?a=1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(read.fields, (Fields{{"Host", "h"},
                                 {"X-Mixed-Case", "v w"},
                                 {"X-Empty", ""},
                                 {"Content-Length", "007"},
                                 {"Transfer-Encoding", "gzip"},
                                 {"Expect", "100-continue"}}));
  EXPECT_EQ(read.content_length, 7u);
  EXPECT_TRUE(read.transfer_coding);
  EXPECT_TRUE(read.expects);

  const HttpHead bare = read_request_head("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bare.content_length, std::nullopt);
  EXPECT_FALSE(bare.transfer_coding);
  EXPECT_FALSE(bare.expects);
}

}  // namespace
}  // namespace qv::utils
