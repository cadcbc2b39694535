#include "utils/http_server.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "utils/text_case.h"

namespace qv::utils {

namespace {

// Set once an answer asked its connection to close: httplib keeps reading the connection, so
// whatever follows (the unread rest of a body) is refused, never handled as a request. A
// connection is served whole on one pool thread; the flag is reset when the next one starts.
thread_local bool connection_closing = false;

class ConnectionPool : public httplib::ThreadPool {
 public:
  using httplib::ThreadPool::ThreadPool;
  void enqueue(std::function<void()> serve_connection) override {
    httplib::ThreadPool::enqueue([serve = std::move(serve_connection)] {
      connection_closing = false;
      serve();
    });
  }
};

// httplib's default options add SO_REUSEPORT, which lets a second server share a busy port.
void listening_socket_options(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::optional<std::size_t> whole_number(const std::string& text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpServerRequest describe(const httplib::Request& req) {
  HttpServerRequest out;
  out.method = req.method;
  out.target = req.target;
  const std::string_view target = req.target;
  const std::size_t end_path = target.find_first_of("?#");
  out.path = std::string(target.substr(0, end_path));
  if (end_path != std::string_view::npos && target[end_path] == '?') {
    const std::string_view rest = target.substr(end_path + 1);
    out.query = std::string(rest.substr(0, rest.find('#')));
  }
  for (const auto& [name, value] : req.headers) {
    // httplib adds these two itself; they never came from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  out.remote_addr = req.remote_addr;
  out.remote_port = req.remote_port;
  if (req.has_header("Content-Length")) {
    out.content_length = whole_number(req.get_header_value("Content-Length"));
  }
  out.chunked = req.has_header("Transfer-Encoding");
  return out;
}

void write_response(const HttpServerResponse& answer, const HttpServerOptions& options,
                    httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!options.server_header.empty()) res.set_header("Server", options.server_header);
  if (answer.close) {
    res.set_header("Connection", "close");
    connection_closing = true;
  }
  if (!answer.body.empty() || !answer.content_type.empty()) {
    res.set_content(answer.body, answer.content_type);
  }
}

}  // namespace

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
      server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options(listening_socket_options);
  // Headers and body leave in separate writes: without this each answer waits for the peer's
  // delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  const std::size_t threads = std::max<std::size_t>(1, options_.threads);
  server_->new_task_queue = [threads] { return new ConnectionPool(threads); };
  server_->set_read_timeout(options_.read_timeout);
  server_->set_write_timeout(options_.write_timeout);
  server_->set_keep_alive_timeout(options_.idle_timeout.count());
  server_->set_keep_alive_max_count(options_.keep_alive_max_requests);
  install_routes();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::install_routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (connection_closing) {
      write_response({.status = 400, .content_type = "", .close = true}, options_, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (std::find(options_.methods.begin(), options_.methods.end(), req.method) !=
        options_.methods.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HttpServerResponse refused{.status = 501, .content_type = "", .close = true};
    write_response(refused, options_, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
    HttpServerRequest request = describe(req);
    const HttpServerBody empty;
    request.read_body = [empty](std::size_t) -> const HttpServerBody& { return empty; };
    write_response(handler_(request), options_, res);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    HttpServerRequest request = describe(req);
    std::optional<HttpServerBody> body;
    request.read_body = [&body, &reader](std::size_t cap) -> const HttpServerBody& {
      if (body) return *body;
      body.emplace();
      HttpServerBody& read = *body;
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
      return read;
    };
    HttpServerResponse answer = handler_(request);
    // A body left unread (or read in part) must not be taken for the next request.
    if (body == std::nullopt ? (request.content_length.value_or(0) > 0 || request.chunked)
                             : (body->over_cap || body->failed)) {
      answer.close = true;
    }
    write_response(answer, options_, res);
  };

  const std::string any = ".*";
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
