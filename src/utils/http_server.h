// The program's one HTTP/1.1 server set-up over cpp-httplib, shared by the servers it runs: a
// listening socket without SO_REUSEPORT (a busy port fails instead of sharing it), the request
// target taken raw, a body read only when the handler asks and never past its byte cap,
// methods outside the handled set answered 501, read, write and idle time-outs, heads (and small
// bodies) received off the connection threads within their own deadline, a deadline for each
// request to arrive whole that a body keeping a minimum pace may outlast, the same pace for
// answers, and a bounded pool of connection threads of which a few are kept from peers slow to
// send or to read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::utils {

// What a handler learns of a body it asked for.
struct HttpServerBody {
  std::string bytes;      // as received (gzip and deflate already decoded), at most the cap
  bool over_cap = false;  // more than the cap arrived; reading stopped there
  bool failed = false;    // the connection broke or the framing was bad before the end
  // The server stopped waiting before the end (failed is set too): past the request's deadline
  // below the minimum pace, a pause longer than the read time-out, or a slow body with no
  // thread free for slow peers. Not the peer's fault: it may send again.
  bool timed_out = false;
};

struct HttpServerRequest {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string path;    // the target up to "?" or "#", not percent-decoded
  std::string query;   // between "?" and "#", raw
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client sent them
  std::string remote_addr;
  int remote_port = 0;
  // Declared Content-Length; nullopt when absent. A head whose length is empty, repeated or not
  // a whole number, or that the head reader cannot read exactly (read_request_head), never
  // reaches the handler: it is answered 400 and its connection closed.
  std::optional<std::size_t> content_length;
  bool chunked = false;  // the body comes with Transfer-Encoding
  // Sent chunked, or a POST, PUT or PATCH with no Content-Length: the handler answers 411. The
  // server never reads a chunked body (read_body answers it failed, the connection closes after
  // the answer); a head without either header has none, and what follows is the next request.
  bool length_required = false;
  // Reads the body once, keeping at most `cap` bytes (decoded bytes count; never more than the
  // server's body_max, and a declared length past it is not read at all, over_cap at once);
  // later calls answer the first read. A method that carries no body reader (GET, OPTIONS) answers
  // an empty body.
  std::function<const HttpServerBody&(std::size_t cap)> read_body;

  // The last value of a header (names compared without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Asks the client to close the connection after this answer (an unread body remains).
  bool close = false;
};

using HttpServerHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

struct HttpServerOptions {
  // Methods the handler answers; every other method gets 501 and the connection closes. HEAD,
  // when listed, reaches the handler and its answer goes out without a body.
  std::vector<std::string> methods = {"GET", "POST"};
  std::string server_header;  // the Server header's value; empty: none
  std::size_t threads = 16;   // connection threads; further connections wait their turn
  // The largest body a handler reads, whatever cap it asks; also the HTTP library's own limit.
  std::size_t body_max = std::size_t{1} << 20;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds idle_timeout{5};  // an idle kept-alive connection is closed after it
  std::size_t keep_alive_max_requests = 100;
  // The longest the head of a request (its line and headers) may take from its first byte, and a
  // new connection's first head from its opening; past it the peer gets 408. Heads arrive off
  // the connection threads: a request takes one only once its head is whole.
  std::chrono::milliseconds head_deadline{10000};
  // A body declared with a Content-Length of at most this many bytes arrives with its head, off
  // the connection threads, within the request deadline (then the rules below read on).
  std::size_t small_body = 0;
  // Whether the small body of a head with these headers (names as sent) may be awaited so; when
  // it answers false the request goes to a connection thread at once, so the handler can refuse
  // it by its headers. Called on the thread that watches waiting connections: it must be quick
  // and never block. None: every small body is awaited.
  std::function<bool(const std::vector<std::pair<std::string, std::string>>&)> await_small_body;
  // Connections waiting for their heads (or lingering) at most, and from one address (one /64
  // network of IPv6) at most: past either, a newcomer takes the place of a waiting connection of
  // the address holding most (its own, past its share), which is answered 503.
  std::size_t max_waiting = 512;
  std::size_t max_waiting_per_address = 32;
  // The longest one request may take to arrive whole, headers and body, from its first byte;
  // zero: no limit beyond the read timeout between bytes.
  std::chrono::milliseconds request_deadline{0};
  // Bytes a second, over every `rate_window`: past the deadline a body is read on while it keeps
  // arriving at this pace, and an answer is written on, one window after it began, while it
  // keeps leaving at it. Zero: the deadline cuts every body off, answers have no pace.
  std::size_t min_rate = 0;
  std::chrono::milliseconds rate_window{10000};
  // Connection threads kept for peers that send and read promptly: a connection that waits on
  // its peer longer than `slow_after` (a body still arriving, an answer not yet taken) holds
  // one of the other threads, and is closed when none is free.
  std::size_t reserved_threads = 0;
  std::chrono::milliseconds slow_after{250};
  // After an answer that closes its connection, what the peer still sends (the rest of a body it
  // is uploading) is read and dropped for up to this long, so the peer reads the answer instead
  // of a reset; a pause longer than `slow_after` ends it at once.
  std::chrono::milliseconds linger{0};
};

class HttpServer {
 public:
  HttpServer(HttpServerHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (0: a free port) on the caller's thread and answers the port
  // really bound. Throws std::system_error with the system's code (EADDRINUSE for a busy port).
  int bind(const std::string& host, int port);
  // Serves on a thread of its own until stop(); `thread_name` names it (at most 15 bytes).
  void start(const std::string& thread_name);
  // Serves on the calling thread until stop() is called from another one.
  void serve();
  // Ends serving and joins the server thread; safe to call twice or before start.
  void stop();
  bool running() const;
  int port() const { return port_; }

 private:
  void install_routes();

  class Transport;
  HttpServerHandler handler_;
  HttpServerOptions options_;
  std::unique_ptr<Transport> server_;
  std::thread thread_;
  int port_ = 0;
};

// On a connection thread, before a handler waits on something other than its peer (a person's
// approval): takes one of the threads that slow peers may hold, for the rest of the request, so
// the reserved threads stay free. False when none is free: the handler should answer without
// waiting. True off the connection threads.
bool hold_thread_for_wait();

// A query string decoded as a form: pairs split at "&", "%XX" and "+" decoded, a pair without
// "=" or with an empty value dropped, the last value of a repeated name kept.
std::map<std::string, std::string> parse_query_string(std::string_view query);

}  // namespace qv::utils
