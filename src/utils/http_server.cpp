#include "utils/http_server.h"

#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "utils/http_server_head.h"
#include "utils/http_waiting_room.h"
#include "utils/text_case.h"
#include "utils/transfer_pace.h"

namespace qv::utils {

namespace {

using Clock = std::chrono::steady_clock;

// Set once an answer asked its connection to close: nothing more is read from it, so the unread
// rest of a body is never taken for a request. A connection is served whole on one pool thread.
thread_local bool connection_closing = false;

// The threads that peers slow to send may hold: every one but the reserved ones.
class SlowSlots {
 public:
  explicit SlowSlots(std::size_t count) : free_(count) {}
  bool take() {
    std::size_t free = free_.load();
    while (free > 0 && !free_.compare_exchange_weak(free, free - 1)) {
    }
    return free > 0;
  }
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<std::size_t> free_;  // atomic: taken and given back by every connection thread
};

int poll_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 100));
}

// One connection's socket as httplib reads and writes it, its head already received: each body
// bounded by the read timeout between bytes, by the request's deadline (or, past it, by the
// minimum pace) and by the slow-peer rule, each answer by the write timeout, the pace and the
// slow-peer rule. Every wait ends when the server stops listening.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(HttpConnection& connection, const HttpServerOptions& options, SlowSlots& slots,
                   const std::atomic<int>& listening)
      : connection_(connection), options_(options), slots_(slots), listening_(listening) {}
  ~ConnectionStream() override { end_request(); }

  // `last`: the connection closes after this request's answer, whatever its head asks.
  void begin_request(bool last) {
    last_ = last;
    head_ = read_request_head(std::string_view(connection_.input).substr(connection_.pos));
    // The library reads the head as the head reader hands it on: every field value as sent.
    if (!head_.handed_on.empty()) {
      connection_.input.replace(connection_.pos, head_.size, head_.handed_on);
    }
    answered_ = false;
    interim_ = Interim::none;
    const auto now = Clock::now();
    phase_start_ = now;
    if (!connection_.request_start) connection_.request_start = now;
    if (options_.request_deadline.count() > 0) {
      deadline_ = *connection_.request_start + options_.request_deadline;
      if (options_.min_rate > 0 && !connection_.arrival) {
        connection_.arrival.emplace(options_.min_rate, options_.rate_window,
                                    *connection_.request_start, *deadline_);
      }
    }
  }
  void end_request() {
    if (holds_slot_) slots_.give_back();
    holds_slot_ = false;
    deadline_.reset();
    connection_.request_start.reset();
    connection_.arrival.reset();
    departure_.reset();
    reading_body_ = false;
  }
  // From here on the request's body is read: past the deadline it may go on at the pace.
  void reading_body() {
    reading_body_ = true;
    if (!holds_slot_) phase_start_ = Clock::now();
  }
  // A read stopped because the server stopped waiting: too slow, a stall, no slot.
  bool read_cut() const { return read_cut_; }
  // The request's head as read_request_head read it: whole, or the connection would not be here.
  const HttpHead& head() const { return head_; }
  // The answer to this request is the connection's last.
  bool last() const { return last_; }
  // The server's own rules answered the request: the HTTP library did not answer it by itself.
  void answered() { answered_ = true; }
  bool was_answered() const { return answered_; }
  // The HTTP library writes "100 Continue" for a head that expects it before any rule of the
  // server has looked at the request: that write is held back, and sent only when a handler reads
  // the body, so that a request answered from its head alone never asks for its body.
  void hold_continue() { interim_ = Interim::held; }
  // Before a body is read: sends the "100 Continue" held back, if any (never to HTTP/1.0, which
  // knows no interim answer). False when it could not be written.
  bool release_continue() {
    if (interim_ != Interim::withheld) return true;
    interim_ = Interim::none;
    if (head_.version != "HTTP/1.1") return true;
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    for (std::size_t sent = 0; sent < CONTINUE.size();) {
      const ssize_t n = write(CONTINUE.data() + sent, CONTINUE.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The peer was cut off: too slow, stalled, or waited on while no slot was free.
  bool given_up() const { return given_up_; }
  // Holds a slot for the rest of the request; false when none is free.
  bool hold_slot() {
    if (!holds_slot_) holds_slot_ = slots_.take();
    return holds_slot_;
  }

  bool is_readable() const override { return unread() > 0 || wait_readable(); }
  bool is_writable() const override { return wait_writable(); }
  ssize_t read(char* ptr, std::size_t size) override {
    if (unread() == 0) {
      if (!wait_readable()) return -1;
      if (size >= READ_CHUNK) return receive(ptr, size);
      connection_.input.resize(READ_CHUNK);
      connection_.pos = 0;
      const ssize_t got = receive(connection_.input.data(), READ_CHUNK);
      connection_.input.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, unread());
    std::memcpy(ptr, connection_.input.data() + connection_.pos, n);
    connection_.pos += n;
    return static_cast<ssize_t>(n);
  }
  // Never blocks in the kernel: the waits are wait_writable's, bounded as it says.
  ssize_t write(const char* ptr, std::size_t size) override {
    if (interim_ == Interim::held) {
      interim_ = Interim::withheld;
      return static_cast<ssize_t>(size);
    }
    while (wait_writable()) {
      const ssize_t sent = ::send(sock(), ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        departure_->moved(static_cast<std::size_t>(sent), Clock::now());
        return sent;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = address_text(address, port);
    }
  }
  int socket() const override { return sock(); }

 private:
  static constexpr std::size_t READ_CHUNK = 4096;

  int sock() const { return connection_.sock; }
  std::size_t unread() const { return connection_.input.size() - connection_.pos; }
  bool stopping() const { return listening_.load() == INVALID_SOCKET; }
  Clock::time_point slow_at() const { return phase_start_ + options_.slow_after; }
  // Past slow_after a peer holds a slot, or is cut off when none is free.
  bool hold_when_slow() const {
    if (holds_slot_ || Clock::now() < slow_at()) return true;
    holds_slot_ = slots_.take();
    if (!holds_slot_) given_up_ = true;
    return holds_slot_;
  }
  // Past its deadline a request is cut off, unless it is a body that keeps the pace.
  bool behind(Clock::time_point now) const {
    if (!deadline_ || now < *deadline_) return false;
    return !reading_body_ || !connection_.arrival || connection_.arrival->too_slow(now);
  }
  bool wait_readable() const {
    const auto gap_end = Clock::now() + options_.read_timeout;
    while (!stopping()) {
      if (behind(Clock::now())) {
        read_cut_ = true;
        given_up_ = true;
        return false;
      }
      Clock::time_point until = gap_end;
      if (deadline_ && !(reading_body_ && connection_.arrival)) until = std::min(until, *deadline_);
      if (!holds_slot_) until = std::min(until, slow_at());
      pollfd ready{sock(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, poll_ms(until));
      if (polled > 0) return true;
      if (polled < 0 && errno != EINTR) return false;
      if (Clock::now() >= gap_end || !hold_when_slow()) {
        read_cut_ = true;
        given_up_ = true;
        return false;
      }
    }
    return false;
  }
  bool wait_writable() const {
    const auto start = Clock::now();
    if (!departure_) {
      // The answer's own phase: the time the handler took is not the peer's.
      departure_.emplace(options_.min_rate, options_.rate_window, start,
                         start + options_.rate_window);
      if (!holds_slot_) phase_start_ = start;
    }
    const auto gap_end = start + options_.write_timeout;
    while (!stopping()) {
      if (departure_->too_slow(Clock::now())) {
        given_up_ = true;
        return false;
      }
      Clock::time_point until = gap_end;
      if (!holds_slot_) until = std::min(until, slow_at());
      pollfd ready{sock(), POLLOUT, 0};
      const int polled = ::poll(&ready, 1, poll_ms(until));
      if (polled > 0) return (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      if (polled < 0 && errno != EINTR) return false;
      if (Clock::now() >= gap_end || !hold_when_slow()) {
        given_up_ = true;
        return false;
      }
    }
    return false;
  }
  ssize_t receive(char* ptr, std::size_t size) const {
    ssize_t got;
    do {
      got = ::recv(sock(), ptr, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0 && connection_.arrival) {
      connection_.arrival->moved(static_cast<std::size_t>(got), Clock::now());
    }
    return got;
  }

  HttpConnection& connection_;
  const HttpServerOptions& options_;
  SlowSlots& slots_;
  const std::atomic<int>& listening_;
  // Changed by the waits that httplib calls through const members; one thread per connection.
  mutable Clock::time_point phase_start_ = Clock::now();
  mutable bool holds_slot_ = false;
  mutable bool read_cut_ = false;
  mutable bool given_up_ = false;
  HttpHead head_;
  bool answered_ = false;
  bool last_ = false;
  // A "100 Continue": the library's next write is it (held), or it was kept from the peer.
  enum class Interim { none, held, withheld };
  Interim interim_ = Interim::none;
  std::optional<Clock::time_point> deadline_;
  bool reading_body_ = false;
  mutable std::optional<TransferPace> departure_;
};

constexpr int KEEP_ALIVE_GRACE_MS = 2;
constexpr std::size_t TRIM_AFTER_BODY = 64 * 1024;

// The connection being served on this thread, for a body reader to learn why a read stopped.
thread_local ConnectionStream* current_connection = nullptr;

// httplib's default options add SO_REUSEPORT, which lets a second server share a busy port.
void listening_socket_options(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The request as its head was read (read_request_head): the HTTP library reads the same head
// the same way, the head having no line it could read otherwise.
HttpServerRequest describe(const HttpHead& head, const httplib::Request& req) {
  HttpServerRequest out;
  out.method = head.method;
  out.target = head.target;
  const std::string_view target = head.target;
  const std::size_t end_path = target.find_first_of("?#");
  out.path = std::string(target.substr(0, end_path));
  if (end_path != std::string_view::npos && target[end_path] == '?') {
    const std::string_view rest = target.substr(end_path + 1);
    out.query = std::string(rest.substr(0, rest.find('#')));
  }
  out.headers = head.fields;
  out.remote_addr = req.remote_addr;
  out.remote_port = req.remote_port;
  out.content_length = head.content_length;
  out.chunked = head.transfer_coding;
  const bool carries_body = out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
  out.length_required = out.chunked || (carries_body && !out.content_length);
  return out;
}

// The methods the routes below take; the HTTP library would answer any other by itself.
constexpr std::array<std::string_view, 7> ROUTED_METHODS = {"GET",  "HEAD", "OPTIONS", "DELETE",
                                                            "POST", "PUT",  "PATCH"};

// What the routes match: every path the head reader passed, whatever byte it decodes to.
constexpr const char* EVERY_PATH = "[\\s\\S]*";

// The answer goes out as the server's own; it closes the connection when the answer or the
// peer's head asks so.
void write_response(const HttpServerResponse& answer, const HttpServerOptions& options,
                    const httplib::Request& req, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!options.server_header.empty()) res.set_header("Server", options.server_header);
  if (current_connection != nullptr) current_connection->answered();
  // A head that closes had the HTTP library told so, which then writes the field itself.
  const bool head_closes = current_connection != nullptr && current_connection->head().close;
  if (answer.close || head_closes) {
    if (!head_closes) {
      // The library writes "Connection: close" for a request whose field says so, and a
      // Keep-Alive field otherwise: told through the request (its own, handed to the routes as
      // const), it says close alone.
      httplib::Headers& fields = const_cast<httplib::Request&>(req).headers;
      fields.erase("Connection");
      fields.emplace("Connection", "close");
    }
    connection_closing = true;
  } else if (current_connection != nullptr && !current_connection->last() &&
             current_connection->head().version == "HTTP/1.0") {
    // HTTP/1.0 closes after each answer unless the answer says the connection stays.
    res.set_header("Connection", "keep-alive");
  }
  if (!answer.body.empty() || !answer.content_type.empty()) {
    res.set_content(answer.body, answer.content_type);
  }
}

}  // namespace

// httplib's server with each accepted connection passed at once to a waiting room, and served
// over ConnectionStream by a pool of connection threads once its request has arrived.
class HttpServer::Transport : public httplib::Server {
 public:
  explicit Transport(const HttpServerOptions& options)
      : options_(options),
        rules_{.head_deadline = options.head_deadline,
               .request_deadline = options.request_deadline,
               .idle_timeout = options.idle_timeout,
               .min_rate = options.min_rate,
               .rate_window = options.rate_window,
               .small_body = options.small_body,
               .await_body = options.await_small_body,
               .linger = options.linger,
               .slow_after = options.slow_after,
               .max_waiting = options.max_waiting,
               .max_waiting_per_share = options.max_waiting_per_address},
        threads_(std::max<std::size_t>(1, options.threads)),
        slots_(threads_ - std::min(options.reserved_threads, threads_)) {
    new_task_queue = [this] { return new Admission(*this); };
  }
  // httplib listens with a queue of 5: a crowd connecting at once (a peer's clients, slow peers
  // beside them) overflows it, and each dropped connection costs its peer a second. Listening
  // again on the bound socket lengthens the queue.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  // httplib's queue for accepted sockets: each goes to the waiting room on the accepting thread.
  // One exists while the server listens; its shutdown ends the room and the pool.
  class Admission : public httplib::TaskQueue {
   public:
    explicit Admission(Transport& transport) : transport_(transport) { transport_.open(); }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { transport_.close(); }

   private:
    Transport& transport_;
  };

  void open() {
    stopping_ = false;
    room_ = std::make_unique<HttpWaitingRoom>(
        rules_,
        [this](std::unique_ptr<HttpConnection> connection) { hand_on(std::move(connection)); });
    for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_cv_.notify_all();
    room_->stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    ready_.clear();
    room_.reset();
  }
  void hand_on(std::unique_ptr<HttpConnection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ready_.push_back(std::move(connection));
    }
    ready_cv_.notify_one();
  }
  void work() {
    while (true) {
      std::unique_ptr<HttpConnection> connection;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        connection = std::move(ready_.front());
        ready_.pop_front();
      }
      serve(std::move(connection));
    }
  }
  // Answers the requests the connection holds whole, then gives it back to the room (kept alive
  // or lingering) or closes it.
  void serve(std::unique_ptr<HttpConnection> connection) {
    bool keep = false;
    connection_closing = false;
    {
      ConnectionStream stream(*connection, options_, slots_, svr_sock_);
      current_connection = &stream;
      const std::size_t most = std::max<std::size_t>(1, keep_alive_max_count_);
      while (true) {
        bool closed = false;
        const bool last = connection->served + 1 >= most;
        stream.begin_request(last);
        const bool served = process_request(stream, last || stream.head().close, closed, nullptr);
        ++connection->served;
        stream.end_request();
        // An answer the HTTP library gave by itself may leave what followed the head unread, or
        // read by the library alone: nothing more is taken from the connection. After the
        // server's own answer, the head's Connection field as the head reader read it decides
        // (connection_closing), not the library's exact comparisons (`closed`).
        if (!served || last || connection_closing || stream.given_up() || !stream.was_answered()) {
          break;
        }
        // A head that cannot be read goes back to the waiting room, which refuses it.
        const Arrival next = request_arrival(*connection, rules_);
        if (next == Arrival::unreadable ||
            (next != Arrival::ready && !next_request_soon(*connection))) {
          keep = true;
          break;
        }
      }
      current_connection = nullptr;
    }
    if (keep) {
      room_->keep(std::move(connection));
    } else if (connection_closing && options_.linger.count() > 0) {
      room_->linger(std::move(connection));
    }
  }
  // A kept-alive connection's next request often follows its answer at once: it is awaited a
  // moment on the connection's thread before the connection goes back to the waiting room.
  bool next_request_soon(HttpConnection& connection) const {
    pollfd ready{connection.sock, POLLIN, 0};
    if (::poll(&ready, 1, KEEP_ALIVE_GRACE_MS) <= 0) return false;
    connection.input.erase(0, connection.pos);
    connection.pos = 0;
    char chunk[16384];
    const ssize_t got = ::recv(connection.sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return false;
    connection.input.append(chunk, static_cast<std::size_t>(got));
    return request_arrival(connection, rules_) == Arrival::ready;
  }
  bool process_and_close_socket(socket_t sock) override {
    room_->admit(sock);
    return true;
  }

  const HttpServerOptions& options_;
  const HttpWaitRules rules_;
  const std::size_t threads_;
  SlowSlots slots_;
  std::unique_ptr<HttpWaitingRoom> room_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;  // guards ready_ and stopping_
  std::condition_variable ready_cv_;
  std::deque<std::unique_ptr<HttpConnection>> ready_;
  bool stopping_ = false;
};

bool hold_thread_for_wait() {
  return current_connection == nullptr || current_connection->hold_slot();
}

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) found = value;
  }
  return found;
}

HttpServer::HttpServer(HttpServerHandler handler, HttpServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      server_(std::make_unique<Transport>(options_)) {
  // glibc raises its thresholds after a large block is freed, and then keeps up to twice the
  // largest body at the top of every connection thread's arena: fixed ones map large blocks of
  // their own and give the top back.
  static const bool fixed_thresholds = [] {
    return ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, 1 << 20) == 1;
  }();
  (void)fixed_thresholds;
  server_->set_socket_options(listening_socket_options);
  // Headers and body leave in separate writes: without this each answer waits for the peer's
  // delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(options_.read_timeout);
  server_->set_write_timeout(options_.write_timeout);
  server_->set_keep_alive_timeout(options_.idle_timeout.count());
  server_->set_keep_alive_max_count(options_.keep_alive_max_requests);
  // Only a route's handler reads a body, under its cap: this limit holds should anything else.
  server_->set_payload_max_length(options_.body_max);
  server_->set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) {
    if (current_connection != nullptr) current_connection->hold_continue();
    return 100;
  });
  install_routes();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::install_routes() {
  // Runs before the HTTP library reads any body: a request no route below takes is answered
  // here, and its connection closed, so that the library never reads a body for itself.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The HTTP library would apply a Range field to the answer by itself, whatever its status:
    // a 401 cut to a few bytes, or repeated as many times as the field lists ranges. The
    // answers go whole, as a server may answer any Range. (The library hands the routes its
    // own request, not a const one, as const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    if (std::find(options_.methods.begin(), options_.methods.end(), req.method) !=
            options_.methods.end() &&
        std::find(ROUTED_METHODS.begin(), ROUTED_METHODS.end(), req.method) !=
            ROUTED_METHODS.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HttpServerResponse refused{.status = 501, .content_type = "", .close = true};
    write_response(refused, options_, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
    HttpServerRequest request = describe(current_connection->head(), req);
    const HttpServerBody empty;
    request.read_body = [empty](std::size_t) -> const HttpServerBody& { return empty; };
    HttpServerResponse answer = handler_(request);
    // httplib reads no body on these methods: one declared stays on the line, never to be taken
    // for the next request.
    if (request.content_length.value_or(0) > 0 || request.chunked) answer.close = true;
    write_response(answer, options_, req, res);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    HttpServerRequest request = describe(current_connection->head(), req);
    std::optional<HttpServerBody> body;
    // Without a declared length there is no body to read: a chunked one is left unread (and
    // closes the connection); a head without either header has none, the next request follows.
    static const HttpServerBody unread{.failed = true};
    static const HttpServerBody none;
    request.read_body = [this, &body, &reader, &request](std::size_t cap) -> const HttpServerBody& {
      if (request.chunked) return unread;
      if (!request.content_length) return none;
      if (body) return *body;
      body.emplace();
      // The HTTP library would read and drop a body past its own limit: it is not read at all.
      if (*request.content_length > options_.body_max) {
        body->over_cap = true;
        return *body;
      }
      cap = std::min(cap, options_.body_max);
      if (current_connection != nullptr && !current_connection->release_continue()) {
        body->failed = true;
        return *body;
      }
      if (current_connection != nullptr) current_connection->reading_body();
      HttpServerBody& read = *body;
      // Grown by doubling, a large body would take up to twice its size.
      if (request.content_length) read.bytes.reserve(std::min(cap, *request.content_length));
      const bool whole = reader([&read, cap](const char* data, std::size_t length) {
        const std::size_t room = cap - read.bytes.size();
        if (length > room) {
          read.bytes.append(data, room);
          read.over_cap = true;
          return false;
        }
        read.bytes.append(data, length);
        return true;
      });
      read.failed = !whole && !read.over_cap;
      read.timed_out =
          read.failed && current_connection != nullptr && current_connection->read_cut();
      return read;
    };
    HttpServerResponse answer = handler_(request);
    // A body left unread (or read in part) must not be taken for the next request.
    if (body == std::nullopt ? (request.content_length.value_or(0) > 0 || request.chunked)
                             : (body->over_cap || body->failed)) {
      answer.close = true;
    }
    const bool large = body && body->bytes.size() >= TRIM_AFTER_BODY;
    body.reset();
    write_response(answer, options_, req, res);
    // Each connection thread allocates from an arena of its own, which keeps what the request
    // freed (the body and what was parsed from it, many times its size) for that thread alone:
    // after a large body the free pages go back to the system.
    if (large) ::malloc_trim(0);
  };

  const std::string any = EVERY_PATH;
  server_->Get(any, without_body);
  server_->Options(any, without_body);
  server_->Delete(any, without_body);
  server_->Post(any, with_body);
  server_->Put(any, with_body);
  server_->Patch(any, with_body);
  server_->Delete(any, with_body);
}

int HttpServer::bind(const std::string& host, int port) {
  errno = 0;
  const int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    const int code = errno != 0 ? errno : EADDRINUSE;
    throw std::system_error(code, std::generic_category(),
                            "cannot listen on " + host + ":" + std::to_string(port));
  }
  server_->widen_backlog();
  port_ = bound;
  return bound;
}

void HttpServer::start(const std::string& thread_name) {
  if (port_ == 0) throw std::logic_error("HttpServer::start before bind");
  thread_ = std::thread([this, thread_name] {
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    server_->listen_after_bind();
  });
  // listen_after_bind marks the server running before its first accept; stop() before that
  // would be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("server_start_timeout");
    }
    std::this_thread::yield();
  }
}

void HttpServer::serve() { server_->listen_after_bind(); }

void HttpServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool HttpServer::running() const { return server_->is_running(); }

std::map<std::string, std::string> parse_query_string(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace qv::utils
