// Request heads on arbitrary bytes, read by the head reader and served by the HTTP server both
// servers of the program run on: the requests the server's handler is given are exactly those
// the reader finds one after the other (a body or the rest of a refused head is never taken for
// a request), a first head the reader refuses gets no other answer than 400 and a close, and a
// "100 Continue" goes only to a head the handler was given. The first byte may put a target of
// its own in the request line: routed, unrouted or percent-encoded (a line end, a NUL, a tab, a
// code point, a byte past ASCII, a percent without digits, an encoded percent), in absolute form.
// OPTIONS is left out of the server's methods, as the hub leaves it: the routes take it, the
// server answers it 501 before any body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/http_server.h"
#include "utils/http_server_head.h"
#include "utils/text_case.h"

namespace {

using qv::utils::HttpHead;

constexpr std::size_t CAP = 4096;
const std::vector<std::string> METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 20> TARGETS = {
    "/routed",     "/health%0a", "/mcp%0D",         "/v1/hub/push%0d%0a",
    "/x%u000A",    "/x?q=%00",   "/a%20b%2F",       "/%",
    "/a%0",        "/a%u00",     "/a%7f?b=%41+",    "/a%250a",
    "/a%u0100",    "*",          "/v1/hub/push%0A", "/a%09",
    "/a%ff%u00e9", "/a%uD800",   "http://h/routed", "http://h/mcp%0a"};
const std::string NEXT = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

using Call = std::pair<std::string, std::string>;  // method, target

qv::utils::HttpServerOptions server_options() {
  qv::utils::HttpServerOptions options;
  options.methods = METHODS;
  options.body_max = CAP;
  // The runs follow one another faster than the server's waiting room forgets their connections:
  // none is let go to make room.
  options.max_waiting_per_address = options.max_waiting;
  return options;
}

struct Server {
  Server()
      : http(
            [this](const qv::utils::HttpServerRequest& request) {
              request.read_body(CAP);
              std::lock_guard lock(mutex);
              calls.emplace_back(request.method, request.target);
              if (request.header("Expect")) ++expecting;
              qv::utils::HttpServerResponse answer;
              answer.body = "ok";
              return answer;
            },
            server_options()) {
    port = http.bind("127.0.0.1", 0);
    http.start("fuzz-http");
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::size_t take_expecting() {
    std::lock_guard lock(mutex);
    return std::exchange(expecting, 0);
  }
  qv::utils::HttpServer http;
  int port = 0;
  std::mutex mutex;
  std::vector<Call> calls;
  std::size_t expecting = 0;  // calls whose head had an Expect field
};

bool has_field(const HttpHead& head, std::string_view name) {
  for (const auto& [key, value] : head.fields) {
    if (qv::utils::ascii_lower(key) == name) return true;
  }
  return false;
}

// The requests the reader finds in `sent`, one after the other, as the server is to serve them;
// `first_refused` when the first head cannot be read.
struct Model {
  std::vector<Call> calls;
  bool first_refused = false;
};

Model expected(std::string_view sent) {
  Model model;
  std::size_t pos = 0;
  while (true) {
    const HttpHead head = qv::utils::read_request_head(sent.substr(pos));
    if (head.state != HttpHead::State::whole) {
      model.first_refused = pos == 0 && head.state == HttpHead::State::unreadable;
      return model;
    }
    bool served = false;
    for (const std::string& method : METHODS) served = served || method == head.method;
    if (!served) return model;  // 501, closed
    model.calls.emplace_back(head.method, head.target);
    const std::size_t length = head.content_length.value_or(0);
    const bool reads = head.method == "POST" || head.method == "PUT" || head.method == "PATCH" ||
                       head.method == "DELETE";
    // The library decodes a body by itself, and may refuse it so: nothing is read after. A coding
    // named on a head without a body changes nothing. (A Range it cannot read it answers 416 by
    // itself and closes: the server serves fewer requests, never others.)
    if (head.close || head.transfer_coding ||
        (reads && length > 0 && has_field(head, "content-encoding"))) {
      return model;
    }
    if (length > 0 && (!reads || length > CAP || pos + head.size + length > sent.size())) {
      return model;
    }
    pos += head.size + length;
  }
}

// libFuzzer's timer signal may interrupt any call below: an interrupted connect goes on by
// itself and is awaited, an interrupted send or recv is made again.
bool connected(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

std::string exchange(int port, const std::string& sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connected(fd, addr)) {
    std::perror("connect");
    std::abort();
  }
  timeval guard{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  for (std::size_t done = 0; done < sent.size();) {
    const ssize_t n = ::send(fd, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed by the server before the end
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answers;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) std::abort();  // the server never ended the connection
    if (n <= 0) break;
    answers.append(chunk, static_cast<std::size_t>(n));
  }
  // Ended by a reset, so that thousands of runs leave no ports waiting out TIME_WAIT.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answers;
}

// The input with the target of its request line replaced by TARGETS[choice - 1].
std::string with_target(std::string input, std::size_t choice) {
  if (choice == 0) return input;
  const std::size_t first = input.find(' ');
  const std::size_t second = input.find(' ', first == std::string::npos ? 0 : first + 1);
  const std::size_t end = input.find('\n');
  if (first == std::string::npos || second == std::string::npos || second > end) return input;
  return input.replace(first + 1, second - first - 1, TARGETS[choice - 1]);
}

// What the server did beside what the reader expected, before the run fails.
[[noreturn]] void differs(const std::string& answers, const std::vector<Call>& calls,
                          const Model& model) {
  std::fprintf(stderr, "answers:\n%s\nhandler calls %zu, expected %zu%s\n", answers.c_str(),
               calls.size(), model.calls.size(), model.first_refused ? ", head refused" : "");
  for (const auto& [method, target] : calls) {
    std::fprintf(stderr, "  %s %s\n", method.c_str(), target.c_str());
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Server* server = new Server();  // lives as long as the process
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string sent = with_target(input, data[0] % (TARGETS.size() + 1)) + NEXT;
  const Model model = expected(sent);
  const std::string answers = exchange(server->port, sent);
  const std::vector<Call> calls = server->take();
  const std::size_t expecting = server->take_expecting();
  // Never a request the reader does not find there, nor out of its order.
  if (calls.size() > model.calls.size()) differs(answers, calls, model);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] != model.calls[i]) differs(answers, calls, model);
  }
  // The refusal may be lost to the reset of a busy machine's close; never replaced by another.
  if (model.first_refused) {
    if (!calls.empty() ||
        (!answers.empty() && (answers.rfind("HTTP/1.1 400 ", 0) != 0 ||
                              answers.find("Connection: close\r\n") == std::string::npos))) {
      differs(answers, calls, model);
    }
  }
  // A "100 Continue" asks for a body only a handler may read.
  std::size_t continues = 0;
  for (std::size_t at = answers.find("HTTP/1.1 100 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 100 ", at + 1)) {
    ++continues;
  }
  if (continues > expecting) differs(answers, calls, model);
  const HttpHead first = qv::utils::read_request_head(sent);
  // A first head the server takes whole, without a Range, reaches the handler.
  if (!model.calls.empty() && !has_field(first, "range") && calls.empty()) {
    differs(answers, calls, model);
  }
  return 0;
}
