/*
 * Runs http_request against servers on the loopback address and checks what was sent, what came
 * back and how failures are reported. The fixture's httplib server covers ordinary exchanges,
 * while RawServer records the bytes as they arrive, for details a library would hide. Handlers run
 * on server threads, so the state they share with a test is guarded by the fixture's mutex. The
 * form tests compare the encoding with Python's urllib, and the time-out tests need no server.
 */
#include "utils/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/https_server.h"
#include "support/test_env.h"
#include "utils/json_fwd.h"

namespace qv::utils {
namespace {

// A listening socket on 127.0.0.1 that answers one request with `answer` and keeps the raw
// bytes it received, so a test sees the request exactly as sent.
class RawServer {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns, even before accept is reached. Binding to port zero lets the kernel
  // choose a free port.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { serve_one(); });
  }
  // The join waits for serve_one, which first waits for a connection, so a test must send a
  // request to each RawServer it creates.
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Valid once the client has had its answer.
  const std::string& received() const { return received_; }

 private:
  // Collects the request until the head and the whole body are in, and only then answers. With the
  // blank line at offset 100 and a length of 2097152, it reads until 2097256 bytes have come.
  void serve_one() {
    const int client = ::accept(fd_, nullptr, nullptr);
    char buffer[4096];
    while (true) {
      const auto head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = received_.find("Content-Length: ");
        // The header name with its colon and space is 16 characters long; stoul stops at the
        // carriage return after the number. Without the header the body counts as empty.
        const std::size_t length =
            at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
        if (received_.size() >= head_end + 4 + length) break;
      }
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      // Zero means the client closed its side and a negative value a failed read; either ends the
      // wait for more.
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    ::write(client, answer_.data(), answer_.size());
    ::close(client);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// A plain HTTP server on 127.0.0.1 with a free port, stopped with the fixture.
class HttpClientTest : public ::testing::Test {
 protected:
  // Routes are registered before the server runs, and the port is bound before the thread starts,
  // so port_ is known to url() and no request can meet a missing route.
  void SetUp() override {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = req;
      res.set_content(req.body, "text/plain");
    });
    server_.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("<html>busy</html>", "text/html");
    });
    server_.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The wait gives the mutex up while it sleeps, so tests can read slow_waiting_ and TearDown
      // can set released_.
      std::unique_lock lock(mutex_);
      slow_waiting_ = true;
      released_cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    {
      // Waiting handlers are let go before the server is stopped; otherwise the join would wait
      // for a /slow handler that never returns.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards released_, slow_waiting_ and seen_, which both the handlers and the test thread use.
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool slow_waiting_ = false;  // a request sits in /slow
  // The last request /echo received; its method stays empty until there is one.
  httplib::Request seen_;
};

TEST_F(HttpClientTest, PostsBodyAndHeadersUnchangedIncludingAnEmptyHeader) {
  // Accented letters take two bytes in UTF-8, so any re-encoding on the way would change the body.
  const std::string envelope = "<Nombre>Peña Ibáñez</Nombre>";
  const HttpResponse res =
      http_request({.method = "POST",
                    .url = url("/echo"),
                    .headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", ""}},
                    .body = envelope});
  ASSERT_TRUE(res.answered) << res.error;
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.body, envelope);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(seen_.body, envelope);
  EXPECT_EQ(seen_.get_header_value("Content-Type"), "text/xml; charset=utf-8");
}

TEST_F(HttpClientTest, SendsAHeaderWithAnEmptyValueAndNoExpect) {
  // Kept outside the block because the server and its buffer are gone when the block ends.
  std::string received;
  {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const HttpResponse res =
        http_request({.method = "POST",
                      .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                      .headers = {{"SOAPAction", ""}},
                      .body = std::string(2 << 20, 'a')});
    ASSERT_TRUE(res.answered) << res.error;
    EXPECT_EQ(res.body, "ok");
    received = server.received();
  }
  // The extra two characters keep the line end of the last header, so the search below finds
  // SOAPAction even in the last place.
  const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
  // The name must be sent with nothing after the colon, not dropped for lack of a value.
  EXPECT_NE(head.find("\r\nSOAPAction:\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
}

TEST_F(HttpClientTest, AnswersOtherThanSuccessComeBackAsTheyAre) {
  struct Case {
    std::string path;
    long status;
    std::string reason;
  };
  // Both are answers, so answered is true and error stays unused, although neither status is a
  // success.
  for (const Case& c : {Case{"/busy", 503, "Service Unavailable"}, Case{"/moved", 302, "Found"}}) {
    SCOPED_TRACE(c.path);
    const HttpResponse res = http_request({.url = url(c.path)});
    ASSERT_TRUE(res.answered) << res.error;
    EXPECT_EQ(res.status_code, c.status);  // a redirect is never followed
    EXPECT_EQ(res.reason, c.reason);
  }
  const HttpResponse busy = http_request({.url = url("/busy")});
  EXPECT_EQ(busy.body, "<html>busy</html>");
  bool has_type = false;
  for (const auto& [name, value] : busy.headers) {
    has_type = has_type || (name == "Content-Type" && value == "text/html");
  }
  EXPECT_TRUE(has_type);
}

TEST_F(HttpClientTest, FailuresWithoutAnAnswerCarryTheirReason) {
  struct Case {
    std::string name;
    HttpRequest request;
  };
  // /slow holds its answer until TearDown, so the 200 ms run out. /big sends 4096 bytes against a
  // limit of 1000. The last URL is refused for its scheme.
  std::vector<Case> cases = {
      {"time-out", {.url = url("/slow"), .timeout = std::chrono::milliseconds(200)}},
      {"size limit", {.url = url("/big"), .max_response_bytes = 1000}},
      {"scheme", {.url = "file:///etc/passwd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = http_request(c.request);
    EXPECT_FALSE(res.answered);
    EXPECT_EQ(res.status_code, 0);
    EXPECT_FALSE(res.error.empty());
    // A body cut off by the size limit is not handed over in part.
    EXPECT_TRUE(res.body.empty());
  }
  // The index picks the size-limit case, so the order of the vector matters.
  EXPECT_NE(http_request(cases[1].request).error.find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(HttpClientTest, TheAbortCallbackStopsAWaitingExchange) {
  // Written by the stopper thread and read by the abort callback on the other side, hence atomic;
  // it is declared first so that it outlives the thread.
  std::atomic<bool> stop = false;
  std::jthread stopper([&] {
    // Waits until the request sits in the handler.
    while (true) {
      // The lock is dropped at the end of each pass, which gives the handler its chance to set the
      // flag.
      std::lock_guard lock(mutex_);
      if (slow_waiting_) break;
    }
    stop = true;
  });
  // With a time-out of 60 seconds, a return within 10 can only come from the abort.
  HttpRequest request{.url = url("/slow"), .timeout = std::chrono::milliseconds(60000)};
  request.abort = [&] { return stop.load(); };
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse res = http_request(request);
  EXPECT_FALSE(res.answered);
  EXPECT_TRUE(res.aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Never asked to stop: the exchange runs as usual.
  const HttpResponse busy = http_request({.url = url("/busy"), .abort = [] { return false; }});
  EXPECT_EQ(busy.status_code, 503);
  EXPECT_FALSE(busy.aborted);
}

// Rounding up keeps a small positive wait from becoming zero: 0.0001 s is 0.1 ms and gives 1 ms,
// and 1.0005 s is 1000.5 ms and gives 1001. Values that are not positive and finite throw.
TEST(HttpTimeoutTest, SecondsBecomeWholeMillisecondsRoundedUp) {
  EXPECT_EQ(timeout_from_seconds(0.3), std::chrono::milliseconds(300));
  EXPECT_EQ(timeout_from_seconds(0.0001), std::chrono::milliseconds(1));
  EXPECT_EQ(timeout_from_seconds(8), std::chrono::milliseconds(8000));
  EXPECT_EQ(timeout_from_seconds(1.0005), std::chrono::milliseconds(1001));
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(timeout_from_seconds(bad), std::invalid_argument) << bad;
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAFailure) {
  // Nothing listens on this port, so the connection is refused rather than left waiting.
  const int port = qv::testing::unused_port();
  const HttpResponse res = http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/",
                                         .timeout = std::chrono::milliseconds(2000)});
  EXPECT_FALSE(res.answered);
  EXPECT_FALSE(res.error.empty());
}

TEST(HttpFormTest, FieldsAreEncodedAsPythonsUrlencodeDoes) {
  // Covers a repeated name, an empty pair, line breaks and a four-byte character. "100% +1" must
  // become "100%25+%2B1". The first value under "name" is split because the "a" would otherwise be
  // read as part of the hex escape.
  const HttpFields fields = {
      {"metadata[quorvanta_doc]", "F-2025/001"},
      {"name",
       "Pe\xc3\xb1"
       "a & Co = 100% +1"},
      {"safe-._~", "a b\tc\r\nd"},
      {"", ""},
      {"expand[0]", "\xf0\x9f\x92\xb6?#;,"},
      {"name", "again"},
  };
  // An array of pairs keeps the order and the repeated name, which a JSON object would lose.
  json pairs = json::array();
  for (const auto& [key, value] : fields) pairs.push_back({key, value});
  qv::testing::TempDir dir;
  qv::testing::write_file(dir.path() / "fields.json", pairs.dump());
  const qv::testing::CommandResult python = qv::testing::run_command(
      "/usr/bin/python3 -c 'import json, sys, urllib.parse; "
      "sys.stdout.write(urllib.parse.urlencode([tuple(p) for p in "
      "json.load(open(sys.argv[1]))]))' " +
      (dir.path() / "fields.json").string());
  // A failed Python run stops the test here, so its output is not taken as the expected encoding.
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(form_encode(fields), python.output);
  EXPECT_EQ(form_encode({}), "");

  // No fields leave the URL as it is; otherwise they follow a "?", or an "&" where the URL already
  // has a query.
  EXPECT_EQ(url_with_query("https://h/v1/x", {}), "https://h/v1/x");
  EXPECT_EQ(url_with_query("https://h/v1/x", {{"limit", "1"}, {"a b", "&"}}),
            "https://h/v1/x?limit=1&a+b=%26");
  EXPECT_EQ(url_with_query("https://h/v1/x?env=t", {{"limit", "1"}}),
            "https://h/v1/x?env=t&limit=1");
}

TEST_F(HttpClientTest, HeadersWithControlCharactersAreRefusedBeforeSending) {
  // A line break inside a value would start another header on the wire. The length 10 in the third
  // row is needed because the text holds a NUL, at which a plain literal would end.
  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Bearer a\r\nX-Injected: 1"},
      {"Authorization", "Bearer a\nb"},
      {"Authorization", std::string("Bearer a\0b", 10)},
      {"Authorization", "Bearer a\tb"},
      {"Authorization", "Bearer a\x7f"},
      {"X-Bad\r\nName", "value"},
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.first);
    EXPECT_THROW(http_request({.method = "POST", .url = url("/echo"), .headers = {header}}),
                 std::invalid_argument);
  }
  std::lock_guard lock(mutex_);
  // The exception alone would not show that it came before sending; the untouched seen_ does.
  EXPECT_TRUE(seen_.method.empty());  // nothing reached the server
}

}  // namespace
}  // namespace qv::utils
