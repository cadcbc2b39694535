#include "utils/http_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include "support/raw_connection.h"

namespace qv::utils {
namespace {

using qv::testing::RawConnection;

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr std::size_t CAP = 1000;

// Records what the handler saw of each request and reads a body when the path asks for it.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.methods = {"GET", "POST", "PUT", "DELETE"};
    options.server_header = "TestServer/1.0";
    server_ = std::make_unique<HttpServer>(
        [this](const HttpServerRequest& request) {
          HttpServerResponse answer;
          std::lock_guard lock(mutex_);
          seen_ = request;
          if (request.path == "/read") {
            body_ = request.read_body(CAP);
            answer.body = std::to_string(body_.bytes.size());
          } else {
            answer.body = "{\"ok\":\"é\"}";
          }
          return answer;
        },
        options);
    port_ = server_->bind("127.0.0.1", 0);
    server_->start("test-http");
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  HttpServerRequest seen_;
  HttpServerBody body_;
};

TEST_F(HttpServerTest, BusyPortFailsInsteadOfSharingIt) {
  HttpServer second([](const HttpServerRequest&) { return HttpServerResponse{}; });
  try {
    second.bind("127.0.0.1", port_);
    FAIL() << "a second server bound a busy port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
}

TEST_F(HttpServerTest, TargetStaysRawAndHeadersKeepTheirSpelling) {
  RawConnection client(port_);
  client.send("GET /a%2Fb/../c?x=1&x=%20#frag HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: v\r\n\r\n");
  const std::string answer = client.answer();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(answer.find("Server: TestServer/1.0"), std::string::npos);
  EXPECT_NE(answer.find("{\"ok\":\"é\"}"), std::string::npos);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_.path, "/a%2Fb/../c");
  EXPECT_EQ(seen_.query, "x=1&x=%20");
  EXPECT_EQ(seen_.header("x-mixed-case"), "v");
  bool spelt_as_sent = false;
  for (const auto& [name, value] : seen_.headers) spelt_as_sent |= name == "X-Mixed-Case";
  EXPECT_TRUE(spelt_as_sent);
}

TEST_F(HttpServerTest, BodiesStopAtTheCapAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::size_t kept;
    bool over;
  };
  const std::string big(CAP + 1, 'a');
  const std::string bomb = gzip(std::string(50 * CAP, 'b'));
  const Case cases[] = {
      {"under the cap", "Content-Length: 5\r\n", "hello", 5, false},
      {"exactly the cap", "Content-Length: " + std::to_string(CAP) + "\r\n", std::string(CAP, 'a'),
       CAP, false},
      {"one over", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, CAP, true},
      {"gzip counts decoded bytes",
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n", bomb,
       CAP, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port_);
    client.send("POST /read HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n" + c.body);
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.over) << answer;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(body_.bytes.size(), c.kept);
    EXPECT_EQ(body_.over_cap, c.over);
  }
}

TEST_F(HttpServerTest, UnreadBodyIsNeverHandledAsARequest) {
  // The handler leaves the body of /other unread; its declared bytes come late and are
  // themselves a well-formed request.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConnection client(port_);
  client.send("PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(inner.size()) +
              "\r\n\r\n");
  EXPECT_NE(client.answer().find("Connection: close"), std::string::npos);
  // The server reads nothing more: the connection is closed.
  client.send(inner);
  EXPECT_EQ(client.answer(), "");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_.path, "/other");
}

TEST_F(HttpServerTest, UnreadBodyClosesAndUnlistedMethodsGet501) {
  {
    RawConnection client(port_);
    client.send("PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  for (const char* method : {"HEAD", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawConnection client(port_);
    client.send(std::string(method) + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 501"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
}

// A DELETE carries a body or none; either way the handler answers it.
TEST_F(HttpServerTest, ADeleteReachesTheHandlerWithOrWithoutABody) {
  for (const std::string head : {"", "Content-Length: 0\r\n", "Content-Length: 3\r\n"}) {
    SCOPED_TRACE(head);
    RawConnection client(port_);
    client.send("DELETE /mcp HTTP/1.1\r\nHost: h\r\n" + head + "\r\n" +
                (head.find('3') != std::string::npos ? "abc" : ""));
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"ok\":\"é\"}"), std::string::npos) << answer;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.method, "DELETE");
  }
}

TEST_F(HttpServerTest, KeptAliveConnectionAnswersRequestsInTurn) {
  RawConnection client(port_);
  for (const char* path : {"/one", "/two"}) {
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(client.answer().find("HTTP/1.1 200"), std::string::npos);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.path, path);
  }
}

TEST_F(HttpServerTest, StopEndsServingAndIsSafeTwice) {
  server_->stop();
  EXPECT_FALSE(server_->running());
  server_->stop();
  HttpServer never_started([](const HttpServerRequest&) { return HttpServerResponse{}; });
  never_started.stop();
}

TEST(HttpQueryStringTest, DecodesLikeAForm) {
  struct Case {
    const char* query;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"scope=a&scope=b", {{"scope", "b"}}},
      {"since=&limit=5", {{"limit", "5"}}},
      {"flag&x=1", {{"x", "1"}}},
      {"%41+b=c%20d%2", {{"A b", "c d%2"}}},
      {"n=%C3%B1", {{"n", "ñ"}}},
      {"", {}},
      {"&&=v&k=", {{"", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query_string(c.query), c.expected);
  }
}

}  // namespace
}  // namespace qv::utils
