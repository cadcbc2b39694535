#include "hub_server/standalone.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/app_data.h"
#include "hub_server/core.h"
#include "hub_server/hand_over_command.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::hub {

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("hub_server.standalone");
  return log;
}

utils::HttpServerResponse json_reply(int status, const json& payload) {
  utils::HttpServerResponse out;
  out.status = status;
  out.content_type = "application/json; charset=utf-8";
  out.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  out.headers = {{"Cache-Control", "no-store"}};
  return out;
}

utils::HttpServerResponse transport_error(int status, const char* reason) {
  return json_reply(status, json{{"ok", false}, {"error", reason}});
}

utils::HttpServerResponse closing(utils::HttpServerResponse out) {
  out.close = true;
  return out;
}

// Whether a POST to `path` has its device's secret checked before its body is read.
bool device_checked(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == "/v1/hub/push" || path == "/v1/hub/handover";
}

// An answer not taken for this long cuts its peer off.
constexpr std::chrono::seconds ANSWER_STALL{HUB_READ_TIMEOUT_SECONDS};
// How long the rest of a body is drained after an early answer, so the uploader reads it.
constexpr std::chrono::milliseconds LINGER{1000};

// An IPv4 or IPv6 address in its canonical text (an IPv4 address mapped into IPv6 as IPv4);
// none for anything else.
std::optional<std::string> ip_address(std::string_view text) {
  const std::string given = utils::strip(text);
  unsigned char bytes[sizeof(in6_addr)] = {};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, given.c_str(), bytes) == 1) {
    return ::inet_ntop(AF_INET, bytes, out, sizeof out);
  }
  if (::inet_pton(AF_INET6, given.c_str(), bytes) != 1) return std::nullopt;
  const auto* v6 = reinterpret_cast<const in6_addr*>(bytes);
  if (IN6_IS_ADDR_V4MAPPED(v6)) return ::inet_ntop(AF_INET, bytes + 12, out, sizeof out);
  return ::inet_ntop(AF_INET6, bytes, out, sizeof out);
}

bool loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The write end of the pipe the signal handler wakes the main thread through.
int g_signal_pipe = -1;

extern "C" void on_stop_signal(int) {
  const char byte = 1;
  // Nothing to do about a full pipe: one byte is enough to wake the reader.
  [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe, &byte, 1);
}

void print_usage(std::FILE* out) {
  std::fputs(
      "usage: Quorvanta --hub [-h] [--host HOST] [--port PORT] [--token TOKEN]\n"
      "                       [--data-dir DATA_DIR] [--request-timeout SECONDS]\n"
      "                       [--trusted-proxy ADDR] [--verbose]\n"
      "       Quorvanta --hub [--data-dir DATA_DIR] --hand-over DEVICE [--role ROLE]\n"
      "                       [--store-code CODE] [--replaces OLD_DEVICE]\n",
      out);
}

void print_help() {
  print_usage(stdout);
  std::fputs(
      "\nQuorvanta self-hosted sync hub\n\n"
      "options:\n"
      "  -h, --help           show this help message and exit\n"
      "  --host HOST\n"
      "  --port PORT\n"
      "  --token TOKEN        shared secret (or env QUORVANTA_HUB_TOKEN)\n"
      "  --data-dir DATA_DIR  folder holding hub.db (default: app data/hub)\n"
      "  --request-timeout SECONDS\n"
      "                       longest a request may take to arrive (default: 30); a\n"
      "                       body still arriving at 1 KiB/s or more is read on\n"
      "  --trusted-proxy ADDR the HTTPS proxy in front: its X-Forwarded-For names the\n"
      "                       client of a connection from ADDR (the last address in it)\n"
      "  --verbose\n"
      "  --hand-over DEVICE   print a claim code with which DEVICE registers as --role\n"
      "                       (store or manager, default store) with --store-code, and exit\n"
      "  --replaces OLD_DEVICE\n"
      "                       the device DEVICE takes the place of (same role and store\n"
      "                       code): the claim retires it and gives its records to DEVICE\n",
      stdout);
}

int usage_error(const std::string& message) {
  print_usage(stderr);
  std::fprintf(stderr, "Quorvanta --hub: error: %s\n", message.c_str());
  return 2;
}

std::string default_data_dir() {
  try {
    return config::get_data_subdir("hub");
  } catch (const std::exception&) {
    return std::filesystem::current_path().string();
  }
}

// Creates the missing folders of `dir` readable by the owner only.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + built.string());
    }
  }
}

// The server's bind reports every failure as a busy port: an address that is no IP address
// and no known host name is named with its own cause first.
void check_listen_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0) {
    throw std::runtime_error("--host " + host +
                             ": no such address or host name: " + ::gai_strerror(error));
  }
  ::freeaddrinfo(found);
}

}  // namespace

std::string client_address(const utils::HttpServerRequest& request,
                           const std::string& trusted_proxy) {
  if (trusted_proxy.empty() || ip_address(request.remote_addr) != trusted_proxy) {
    return request.remote_addr;
  }
  const std::optional<std::string> forwarded = request.header("X-Forwarded-For");
  if (!forwarded) return request.remote_addr;
  const std::size_t comma = forwarded->rfind(',');
  return ip_address(comma == std::string::npos ? *forwarded : forwarded->substr(comma + 1))
      .value_or(request.remote_addr);
}

utils::HttpServerResponse handle_http(const HubDispatcher& dispatcher,
                                      const utils::HttpServerRequest& request,
                                      const std::string& client) {
  try {
    // A body left unread must never be taken for the next request.
    const bool unread_body = request.chunked || (!request.content_length &&
                                                 request.header("Content-Length").has_value());
    if (request.method != "GET" && request.method != "POST") {
      // A body of undeclared length is refused as on the roads, whatever the method.
      utils::HttpServerResponse out = request.length_required
                                          ? transport_error(411, "length_required")
                                          : transport_error(404, "not_found");
      out.close = request.chunked || request.content_length.value_or(0) > 0 || unread_body;
      return out;
    }
    // A target in absolute form (or "*") names no road of the hub: the peer takes it for a proxy.
    if (request.path.empty() || request.path.front() != '/') {
      return closing(transport_error(404, "not_found"));
    }
    HubRequest hub_request;
    hub_request.remote_addr = client;
    hub_request.method = request.method;
    hub_request.path = request.path;
    hub_request.query = utils::parse_query_string(request.query);
    hub_request.headers = request.headers;
    const int64_t length = static_cast<int64_t>(request.content_length.value_or(0));
    if (length > 0 || request.length_required) {
      // A body the headers already refuse is never waited for: a peer without credentials
      // holds no connection thread while it sends.
      if (const std::optional<HubAnswer> refused = dispatcher.refuse_by_headers(hub_request)) {
        utils::HttpServerResponse out = json_reply(refused->status, refused->body);
        out.close = length > 0 || request.chunked;
        return out;
      }
    }
    // No road reads a body of undeclared length: a push or hand-over sent so is not taken for
    // an empty one. Without Transfer-Encoding nothing follows the head but the next request.
    if (request.length_required) {
      utils::HttpServerResponse out = transport_error(411, "length_required");
      out.close = request.chunked;
      return out;
    }
    if (length > static_cast<int64_t>(HUB_SMALL_BODY) && !device_checked(request.path)) {
      return closing(transport_error(413, "payload_too_large"));
    }
    bool close = unread_body;
    if (length > MAX_PUSH_BYTES) {
      request.read_body(static_cast<size_t>(MAX_PUSH_BYTES));
      hub_request.body = json::object();
      hub_request.body_size = length;
      close = true;
    } else if (length > 0) {
      const utils::HttpServerBody& body = request.read_body(static_cast<size_t>(MAX_PUSH_BYTES));
      // Cut short by the hub's own limits (no slow worker free included): the client may send
      // it again, in smaller pages.
      if (body.timed_out) return closing(transport_error(408, "request_timeout"));
      if (body.over_cap) {
        // Decoded beyond the limit (a compressed body): as large as what was declared.
        hub_request.body = json::object();
        hub_request.body_size = MAX_PUSH_BYTES + 1;
        close = true;
      } else {
        std::optional<RequestBody> parsed = body.failed ? std::nullopt : parse_body(body.bytes);
        if (!parsed) {
          utils::HttpServerResponse out = transport_error(400, "bad_json");
          out.close = close || body.failed;
          return out;
        }
        if (!parsed->value.is_object()) parsed->value = json{{"_", std::move(parsed->value)}};
        hub_request.body = std::move(parsed->value);
        hub_request.body_size = length;
        hub_request.payload_texts = std::move(parsed->payload_texts);
      }
    }
    const HubAnswer answer = dispatcher.handle(hub_request);
    utils::HttpServerResponse out = json_reply(answer.status, answer.body);
    if (!answer.text.empty()) out.body = answer.text;
    out.close = close;
    return out;
  } catch (const std::exception& error) {
    logger()->error("hub: request handling failed: {}", error.what());
    utils::HttpServerResponse out = transport_error(500, "internal_error");
    out.close = true;
    return out;
  }
}

HubHttpServer::HubHttpServer(HubCore& core, const std::string& token, HubServerOptions options)
    : dispatcher_(std::make_unique<HubDispatcher>(core, token_authenticator(token))) {
  utils::HttpServerOptions transport;
  transport.methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  transport.server_header = "QuorvantaHub/1.0";
  // A stalled body holds its connection for a few seconds, a dribbled one until the deadline, a
  // slow but steady one to its end; an answer its peer does not take holds it for a few
  // seconds. Peers slow to send or to read never hold the last few threads.
  transport.read_timeout = std::chrono::seconds(HUB_READ_TIMEOUT_SECONDS);
  transport.write_timeout = ANSWER_STALL;
  transport.request_deadline = options.request_deadline;
  transport.min_rate = options.min_rate;
  transport.rate_window = options.rate_window;
  transport.reserved_threads = HUB_RESERVED_THREADS;
  transport.head_deadline = HUB_HEAD_DEADLINE;
  transport.small_body = HUB_SMALL_BODY;
  transport.body_max = static_cast<std::size_t>(MAX_PUSH_BYTES);
  // A body without the right token is refused at once, never awaited.
  transport.await_small_body = [authenticate = token_authenticator(token)](
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
    HeaderMap headers;
    for (const auto& [name, value] : fields) headers[utils::lower(name)] = value;
    try {
      authenticate(headers);
      return true;
    } catch (const HubError&) {
      return false;
    }
  };
  transport.linger = LINGER;
  server_ = std::make_unique<utils::HttpServer>(
      [dispatcher = dispatcher_.get(),
       proxy = std::move(options.trusted_proxy)](const utils::HttpServerRequest& request) {
        const std::string client = client_address(request, proxy);
        utils::HttpServerResponse out = handle_http(*dispatcher, request, client);
        // The access line: address, request line, status. No header, so no token.
        logger()->info("{} - \"{} {} HTTP/1.1\" {} -", client, request.method, request.target,
                       out.status);
        return out;
      },
      transport);
}

HubHttpServer::~HubHttpServer() { stop(); }

int HubHttpServer::bind(const std::string& host, int port) { return server_->bind(host, port); }

void HubHttpServer::serve() { server_->serve(); }

void HubHttpServer::start() { server_->start("quorvanta-hub"); }

void HubHttpServer::stop() { server_->stop(); }

int HubHttpServer::port() const { return server_->port(); }

int main_(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const std::string& arg : args) {
    if (arg != "--hub") kept.push_back(arg);
  }
  std::string program = "Quorvanta --hub";
  std::vector<char*> argv{program.data()};
  for (std::string& arg : kept) argv.push_back(arg.data());
  argv.push_back(nullptr);

  enum {
    HOST = 1,
    PORT,
    TOKEN,
    DATA_DIR,
    VERBOSE,
    REQUEST_TIMEOUT,
    TRUSTED_PROXY,
    HAND_OVER,
    ROLE,
    STORE_CODE,
    REPLACES
  };
  static const option OPTIONS[] = {{"host", required_argument, nullptr, HOST},
                                   {"port", required_argument, nullptr, PORT},
                                   {"token", required_argument, nullptr, TOKEN},
                                   {"data-dir", required_argument, nullptr, DATA_DIR},
                                   {"verbose", no_argument, nullptr, VERBOSE},
                                   {"request-timeout", required_argument, nullptr, REQUEST_TIMEOUT},
                                   {"trusted-proxy", required_argument, nullptr, TRUSTED_PROXY},
                                   {"hand-over", required_argument, nullptr, HAND_OVER},
                                   {"role", required_argument, nullptr, ROLE},
                                   {"store-code", required_argument, nullptr, STORE_CODE},
                                   {"replaces", required_argument, nullptr, REPLACES},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  std::string host = "0.0.0.0";
  std::string port_text = std::to_string(DEFAULT_PORT);
  const char* env_token = std::getenv("QUORVANTA_HUB_TOKEN");
  std::string token = env_token ? env_token : "";
  std::string data_dir;
  std::string deadline_text;
  std::optional<std::string> hand_over_device;
  std::string hand_over_role = "store";
  std::string hand_over_code;
  std::string hand_over_replaces;
  bool hand_over_named = false;
  std::string proxy_text;
  bool verbose = false;
  // glibc's getopt_long: a long option may be shortened to any unique prefix, its value after
  // a blank or "="; "+" stops at the first operand.
  optind = 0;
  opterr = 1;
  const int argc = static_cast<int>(argv.size()) - 1;
  for (int c; (c = getopt_long(argc, argv.data(), "+h", OPTIONS, nullptr)) != -1;) {
    switch (c) {
      case HOST:
        host = optarg;
        break;
      case PORT:
        port_text = optarg;
        break;
      case TOKEN:
        token = optarg;
        break;
      case DATA_DIR:
        data_dir = optarg;
        break;
      case VERBOSE:
        verbose = true;
        break;
      case REQUEST_TIMEOUT:
        deadline_text = optarg;
        break;
      case HAND_OVER:
        hand_over_device = optarg;
        break;
      case ROLE:
        hand_over_role = optarg;
        hand_over_named = true;
        break;
      case STORE_CODE:
        hand_over_code = optarg;
        hand_over_named = true;
        break;
      case REPLACES:
        hand_over_replaces = optarg;
        hand_over_named = true;
        break;
      case TRUSTED_PROXY:
        proxy_text = optarg;
        break;
      case 'h':
        print_help();
        return 0;
      default:
        print_usage(stderr);
        return 2;
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  const auto port = utils::parse_int(port_text);
  if (!port) return usage_error("argument --port: invalid int value: '" + port_text + "'");
  double deadline_seconds = std::chrono::duration<double>(HUB_REQUEST_DEADLINE).count();
  if (!deadline_text.empty()) {
    const auto parsed = utils::parse_float(deadline_text);
    if (!parsed || *parsed <= 0 || *parsed > 3600) {
      return usage_error("argument --request-timeout: seconds above 0 and up to 3600 expected: '" +
                         deadline_text + "'");
    }
    deadline_seconds = *parsed;
  }
  HubServerOptions transport;
  transport.request_deadline =
      std::chrono::milliseconds(static_cast<int64_t>(std::ceil(deadline_seconds * 1000)));
  if (!proxy_text.empty()) {
    const std::optional<std::string> proxy = ip_address(proxy_text);
    if (!proxy) {
      return usage_error("argument --trusted-proxy: an IP address expected: '" + proxy_text + "'");
    }
    transport.trusted_proxy = *proxy;
  }

  if (hand_over_named && !hand_over_device) {
    return usage_error("--role, --store-code and --replaces go with --hand-over");
  }
  if (hand_over_device) {
    return hand_over_command(data_dir.empty() ? default_data_dir() : data_dir, *hand_over_device,
                             hand_over_role, hand_over_code, hand_over_replaces);
  }
  spdlog::set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  logger()->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  if (utils::char_count(token) < 8) {
    logger()->error("a --token (or QUORVANTA_HUB_TOKEN) of at least 8 chars is required");
    return 2;
  }
  const std::string folder = data_dir.empty() ? default_data_dir() : data_dir;

  int pipe_fds[2] = {-1, -1};
  std::unique_ptr<HubCore> core;
  std::unique_ptr<HubHttpServer> server;
  int bound = 0;
  try {
    make_private_dirs(folder);
    core = std::make_unique<HubCore>((std::filesystem::path(folder) / "hub.db").string());
    server = std::make_unique<HubHttpServer>(*core, token, transport);
    if (*port < 0 || *port > 65535) throw std::invalid_argument("port must be 0-65535");
    check_listen_host(host);
    bound = server->bind(host, static_cast<int>(*port));
    if (::pipe(pipe_fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  } catch (const utils::UnusableLockFile&) {
    throw;  // the start's refusal by name
  } catch (const std::exception& error) {
    logger()->error("hub: cannot start: {}", error.what());
    return 1;
  }
  logger()->info("Quorvanta Hub listening on http://{}:{} (db: {})", host, bound, core->db_path());
  if (!loopback(host)) {
    logger()->warn(
        "hub: listening beyond this computer: the token and the records travel in "
        "clear unless an HTTPS proxy fronts the hub");
  }
  g_signal_pipe = pipe_fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  server->start();
  char byte = 0;
  while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  logger()->info("hub: shutting down");
  server->stop();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return 0;
}

}  // namespace qv::hub
