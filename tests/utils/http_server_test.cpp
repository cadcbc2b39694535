#include "utils/http_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "support/raw_connection.h"
#include "support/request_heads.h"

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

// A body whose length the head does not declare is never read: a chunked one stays on the line
// and closes the connection; with neither header there is none, and the next request follows.
TEST_F(HttpServerTest, ABodyOfUndeclaredLengthIsNeverRead) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool failed;
    bool closed;
  };
  const Case cases[] = {
      {"chunked",
       "PUT /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           next,
       true, true},
      {"neither header", "POST /read HTTP/1.1\r\nHost: h\r\n\r\n" + next, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port_);
    client.send(c.sent);
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n0")) << answer;
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, c.closed) << answer;
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(body_.failed, c.failed);
    }
    const std::string after = client.answer();
    EXPECT_EQ(after.empty(), c.closed) << after;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.path, c.closed ? "/read" : "/next");
    EXPECT_EQ(seen_.length_required, c.closed);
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

// Bytes a head may declare as its body are never taken for a request of their own: a framing
// read two ways (a length that is not one whole number, a transfer coding, a body on a GET) is
// refused or closes the connection after its answer.
TEST_F(HttpServerTest, BytesDeclaredAsABodyAreNeverTheNextRequest) {
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string size = std::to_string(inner.size());
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"a GET with a body", "GET /x HTTP/1.1\r\nContent-Length: " + size, "HTTP/1.1 200"},
      {"a GET sent with a transfer coding", "GET /x HTTP/1.1\r\nTransfer-Encoding: identity",
       "HTTP/1.1 200"},
      {"a length with a sign", "PUT /other HTTP/1.1\r\nContent-Length: +" + size, "HTTP/1.1 400"},
      {"a list of lengths", "PUT /other HTTP/1.1\r\nContent-Length: " + size + ", " + size,
       "HTTP/1.1 400"},
      {"two lengths that differ",
       "PUT /other HTTP/1.1\r\nContent-Length: " + size + "\r\nContent-Length: 0", "HTTP/1.1 400"},
      {"a GET with a length in hexadecimal", "GET /x HTTP/1.1\r\nContent-Length: 0x10",
       "HTTP/1.1 400"},
      {"a coding named with a space before its colon",
       "PUT /read HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: " + size,
       "HTTP/1.1 400"},
      {"a coding folded onto the next line",
       "PUT /read HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: " + size,
       "HTTP/1.1 400"},
      {"a coding on a line without a colon",
       "PUT /read HTTP/1.1\r\nTransfer-Encoding chunked\r\nContent-Length: " + size,
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      seen_ = {};
    }
    RawConnection client(port_);
    client.send(c.head + "\r\nHost: h\r\n\r\n" + inner);
    const std::string answer = client.answer();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(client.answer(), "");
    std::lock_guard lock(mutex_);
    EXPECT_NE(seen_.path, "/smuggled");
  }
}

// A head the reader cannot take one way only is answered 400 and closes its connection before
// the request behind it is read; the head it differs from is answered, and so is the next.
TEST_F(HttpServerTest, AnUnreadableHeadClosesBeforeTheNextRequest) {
  qv::testing::expect_heads_read_one_way(port_,
                                         qv::testing::request_head_cases("/x", "Host: h\r\n"),
                                         "GET /next HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_.path, "/next");
}

TEST_F(HttpServerTest, UnreadBodyClosesAndUnlistedMethodsGet501) {
  {
    RawConnection client(port_);
    client.send("PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
  }
  for (const char* method : {"HEAD", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawConnection client(port_);
    client.send(std::string(method) + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answer = client.answer();
    EXPECT_NE(answer.find("HTTP/1.1 501"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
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

// A server of its own options whose handler reads the body of /read and answers what it got:
// its size, "timed_out" or "broken".
class SlowPeerServer {
 public:
  explicit SlowPeerServer(HttpServerOptions options)
      : server_(
            [this](const HttpServerRequest& request) {
              HttpServerResponse answer;
              if (request.path == "/read") {
                const HttpServerBody& body = request.read_body(CAP);
                answer.body = body.timed_out ? "timed_out"
                              : body.failed  ? "broken"
                                             : std::to_string(body.bytes.size());
                std::lock_guard lock(mutex_);
                read_.push_back(answer.body);
                read_cv_.notify_all();
              } else {
                answer.body = "pong";
              }
              return answer;
            },
            std::move(options)) {
    port = server_.bind("127.0.0.1", 0);
    server_.start("test-slow");
  }
  // Blocks until a handler has read a body so (a minute at most: a broken test fails).
  bool wait_for_read(const std::string& what) {
    std::unique_lock lock(mutex_);
    return read_cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      return std::find(read_.begin(), read_.end(), what) != read_.end();
    });
  }
  std::string get(const std::string& path) {
    RawConnection client(port);
    client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return client.answer();
  }

  int port = 0;

 private:
  std::mutex mutex_;  // guards read_
  std::condition_variable read_cv_;
  std::vector<std::string> read_;
  HttpServer server_;
};

// One connection thread: peers whose heads or small bodies never end, and kept-alive ones that
// send nothing more, leave it to a peer that sends its request whole.
TEST(HttpServerSlowPeerTest, PeersStillSendingTheirHeadsHoldNoThread) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"a head that never ends", "GET /ping HTTP/1.1\r\nHost: h\r\nX-Wait: "},
      {"a small body that never ends",
       "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\nabc"},
      {"a kept-alive connection gone quiet", "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  SlowPeerServer server({.threads = 1,
                         .read_timeout = std::chrono::seconds(30),
                         .idle_timeout = std::chrono::seconds(30),
                         .head_deadline = std::chrono::seconds(30),
                         .small_body = CAP});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < 8; ++i) {
      peers.push_back(std::make_unique<RawConnection>(server.port));
      peers.back()->send(c.sent);
    }
    if (c.sent.ends_with("\r\n\r\n")) {
      for (auto& peer : peers) EXPECT_NE(peer->answer().find("pong"), std::string::npos);
    }
    EXPECT_NE(server.get("/ping").find("HTTP/1.1 200"), std::string::npos);
  }
}

// What the server tells a peer whose head it stops waiting for, and a small body awaited with
// its head that the handler then reads whole.
TEST(HttpServerSlowPeerTest, HeadsOutOfTimeOrSizeAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string sent;
    const char* status;
  };
  const Case cases[] = {
      {"past the head deadline", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Len", "HTTP/1.1 408"},
      {"a head over 64 KiB of lines within the bound",
       "GET /ping HTTP/1.1\r\nHost: h\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 10; ++i) lines += "X-Long: " + std::string(7000, 'a') + "\r\n";
             return lines;
           }(),
       "HTTP/1.1 431"},
      {"a small body sent whole with its head",
       "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200"},
  };
  SlowPeerServer server({.head_deadline = std::chrono::milliseconds(50), .small_body = CAP});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection peer(server.port);
    peer.send(c.sent);
    const std::string answer = peer.answer();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    if (std::string_view(c.status) != "HTTP/1.1 200") {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
      EXPECT_TRUE(peer.closed());
    } else {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n5")) << answer;
    }
  }
}

// Past the waiting room's capacity, or past its share of it for one address, a newcomer takes
// the place of the connection that has waited longest of the address holding most (its own):
// that one is told the server is busy, and the others are still served once their heads end.
TEST(HttpServerSlowPeerTest, ANewcomerTakesTheLongestWaitingPlaceOfTheFullestAddress) {
  struct Case {
    const char* name;
    std::size_t max_waiting;
    std::size_t per_address;
    std::vector<const char*> waiting;  // the addresses of peers sending half a head, in turn
    const char* newcomer;
    std::size_t let_go;  // which of the waiting peers gets 503
  };
  const Case cases[] = {
      {"the room full", 3, 32, {"127.0.0.3", "127.0.0.2", "127.0.0.2"}, "127.0.0.4", 1},
      {"one address at its share", 512, 2, {"127.0.0.2", "127.0.0.3", "127.0.0.2"}, "127.0.0.2", 0},
      {"the room full of one each", 3, 32, {"127.0.0.3", "127.0.0.2", "127.0.0.4"}, "127.0.0.5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowPeerServer server({.head_deadline = std::chrono::seconds(60),
                           .max_waiting = c.max_waiting,
                           .max_waiting_per_address = c.per_address});
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (const char* from : c.waiting) {
      peers.push_back(std::make_unique<RawConnection>(server.port, from));
      peers.back()->send("GET /ping HTTP/1.1\r\n");
    }
    RawConnection newcomer(server.port, c.newcomer);
    EXPECT_EQ(peers[c.let_go]->answer().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(peers[c.let_go]->closed());
    newcomer.send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(newcomer.answer().find("pong"), std::string::npos);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (i == c.let_go) continue;
      peers[i]->send("Host: h\r\n\r\n");
      EXPECT_NE(peers[i]->answer().find("pong"), std::string::npos) << i;
    }
  }
}

// 600 peers from one address that never finish their heads hold no more than its share: all
// but the newest 32 are let go, and a peer from another address is served beside them.
TEST(HttpServerSlowPeerTest, ACrowdFromOneAddressHoldsOnlyItsShare) {
  SlowPeerServer server({.head_deadline = std::chrono::seconds(60)});
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 600; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(server.port, "127.0.0.2"));
    crowd.back()->send("GET /ping HTTP/1.1\r\nHost: h\r\nX-Wait: ");
  }
  EXPECT_NE(server.get("/ping").find("pong"), std::string::npos);
  const std::size_t share = HttpServerOptions{}.max_waiting_per_address;
  for (std::size_t i = 0; i < crowd.size() - share; ++i) {
    EXPECT_EQ(crowd[i]->answer().rfind("HTTP/1.1 503", 0), 0u) << i;
  }
  for (std::size_t i = crowd.size() - share; i < crowd.size(); ++i) {
    crowd[i]->send("\r\n\r\n");
    EXPECT_NE(crowd[i]->answer().find("pong"), std::string::npos) << i;
  }
}

// One thread for slow peers: of two bodies that wait on their peers, one holds it and the other
// is cut off, which its handler learns as a time-out (the peer may send again), never as a
// broken body.
TEST(HttpServerSlowPeerTest, ABodyCutForLackOfASlowThreadIsTimedOut) {
  SlowPeerServer server(
      {.threads = 3, .reserved_threads = 2, .slow_after = std::chrono::milliseconds(0)});
  RawConnection first(server.port);
  RawConnection second(server.port);
  for (RawConnection* peer : {&first, &second}) {
    peer->send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  }
  // Neither body ends, so the one that holds the thread keeps it: the other is cut off.
  ASSERT_TRUE(server.wait_for_read("timed_out"));
  // The one that holds it then sees its peer end before the body does.
  for (RawConnection* peer : {&first, &second}) peer->finish_sending();
  std::vector<std::string> told;
  for (RawConnection* peer : {&first, &second}) {
    const std::string answer = peer->answer();
    told.push_back(answer.substr(answer.find("\r\n\r\n") + 4));
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"broken", "timed_out"}));
  EXPECT_NE(server.get("/ping").find("HTTP/1.1 200"), std::string::npos);
}

// Requests sent back to back on one connection, however their bytes are cut, are each answered
// once and in turn: the next head (and its small body) may already wait in the buffer when an
// answer goes, whole or in part.
TEST(HttpServerSlowPeerTest, PipelinedRequestsAreAnsweredInTurn) {
  struct Step {
    std::string sent;
    std::vector<std::string> told;  // the bodies of the answers this step brings
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string read = "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"two whole requests in one send", {{ping + ping, {"pong", "pong"}}}},
      {"a body with the next head", {{read + "hello" + ping, {"5", "pong"}}}},
      {"the next head cut in two",
       {{ping + ping.substr(0, 10), {"pong"}}, {ping.substr(10), {"pong"}}}},
      {"the next small body cut", {{ping + read + "hel", {"pong"}}, {"lo" + ping, {"5", "pong"}}}},
  };
  SlowPeerServer server({.small_body = CAP});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection peer(server.port);
    for (const Step& step : c.steps) {
      peer.send(step.sent);
      for (const std::string& body : step.told) {
        const std::string answer = peer.answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
      }
    }
  }
}

// The descriptors the process holds.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Stopped while connections wait in the waiting room (a head half sent, a small body still
// arriving, a kept-alive connection gone quiet), the server closes each of them and keeps no
// descriptor of its own.
TEST(HttpServerStopTest, StopClosesTheWaitingConnectionsAndKeepsNoDescriptor) {
  const std::size_t before = open_descriptors();
  HttpServer server([](const HttpServerRequest&) { return HttpServerResponse{.body = "pong"}; },
                    {.idle_timeout = std::chrono::seconds(60),
                     .head_deadline = std::chrono::seconds(60),
                     .small_body = CAP});
  const int port = server.bind("127.0.0.1", 0);
  server.start("test-stop");
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (const char* sent : {"GET /ping HTTP/1.1\r\nHost: h\r\nX-Wait: ",
                           "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\nabc",
                           "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    peers.push_back(std::make_unique<RawConnection>(port));
    peers.back()->send(sent);
  }
  ASSERT_NE(peers.back()->answer().find("pong"), std::string::npos);
  server.stop();
  EXPECT_EQ(open_descriptors(), before + peers.size());
  for (auto& peer : peers) EXPECT_TRUE(peer->closed());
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
