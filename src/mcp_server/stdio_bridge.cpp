/*
 * Relays JSON-RPC between an agent on standard input and output and the agent server on the
 * loopback address. main() checks the options, cuts the input into lines and starts a thread for
 * each non-blank one, which runs Bridge::forward() to post the line and write the answer or a
 * JSON-RPC error. All threads share one Bridge: its mutex keeps output lines whole, and its
 * atomics hold the protocol version learned from an answer and whether any request went
 * unanswered. Answers can therefore come in another order than the requests, and the agent pairs
 * them by id.
 */
#include "mcp_server/stdio_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "mcp_server/server.h"
#include "utils/http_client.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::mcp::stdio_bridge {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server.stdio_bridge"); }

constexpr const char* USAGE_LINE = "usage: quorvanta --mcp-stdio [--port PORT] [--token TOKEN]\n";

constexpr const char* NOT_RUNNING =
    "Quorvanta is not running, or its MCP server is off (Settings > AI agents).";

// A fixed set, independent of the locale, and valid for any char value, including the negative
// ones std::isspace must not be given.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and pass
// for control characters. Tab and line feed count as well, since a line break would end the
// header.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Only adds detail to an error message, so a body that is not JSON, or has no hint, gives ""
// instead of a failure.
std::string hint_of(const std::string& body) {
  try {
    json parsed = utils::parse_json(body);
    if (!parsed.is_object()) return "";
    auto hint = parsed.find("hint");
    if (hint == parsed.end() || hint->is_null()) return "";
    return hint->is_string() ? hint->get<std::string>() : hint->dump();
  } catch (const std::exception&) {
    return "";
  }
}

// The ids of the requests in a message or a batch that an answer can carry: strings and
// integers (what else the endpoint refuses, with an id of null).
std::vector<json> request_ids(const json& message) {
  std::vector<json> ids;
  // A single message is wrapped so that one loop serves both forms. Notifications have no id and
  // add nothing, which later keeps errors about them unwritten.
  const json items = message.is_array() ? message : json::array({message});
  for (const json& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && (id->is_string() || id->is_number_integer())) ids.push_back(*id);
  }
  return ids;
}

// The code and message of a JSON-RPC error answer; none for any other body.
std::optional<std::pair<int, std::string>> rpc_error_of(const std::string& body) {
  try {
    const json parsed = utils::parse_json(body);
    // at() throws when a key is missing or the value is no object, so any other shape of body ends
    // in the catch below.
    const json& error = parsed.at("error");
    return std::pair{error.at("code").get<int>(), error.at("message").get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string setting(const std::vector<std::string>& argv, std::string_view name,
                    const char* variable) {
  // The option wins over the environment variable, but an empty one, as in "--port=", counts as
  // not given.
  std::optional<std::string> given = arg(argv, name);
  if (given && !given->empty()) return *given;
  const char* env = std::getenv(variable);
  if (env != nullptr && *env != '\0') return env;
  return "";
}

void write_stdout(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // A pipe may accept only part of a line, so the loop goes on from the first unwritten byte. An
    // interrupted call is repeated; any other failure gives up the rest of the line.
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger()->error("MCP relay could not write to the agent: {}",
                      n < 0 ? std::generic_category().message(errno) : "nothing written");
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> arg(const std::vector<std::string>& argv, std::string_view name) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == name) {
      if (i + 1 < argv.size()) return argv[i + 1];
      // A switch at the very end has no value here, but the "name=" form is still looked for.
      break;
    }
  }
  const std::string joined = std::string(name) + "=";
  for (const std::string& item : argv) {
    if (item.starts_with(joined)) return item.substr(joined.size());
  }
  return std::nullopt;
}

Bridge::Bridge(std::string url, std::string token, std::function<void(std::string_view)> out)
    : url_(std::move(url)), token_(std::move(token)), out_(std::move(out)) {}

void Bridge::write(const json& message) {
  // The text is built before the lock is taken, so threads wait for one another only during the
  // output itself.
  std::string line = utils::dump_json(message, {.ensure_ascii = false}) + "\n";
  std::lock_guard lock(out_mutex_);
  out_(line);
}

void Bridge::error(const json& id, int code, const std::string& message) {
  if (id.is_null()) return;
  write(rpc_error(id, code, message));
}

void Bridge::error(const std::vector<json>& ids, int code, const std::string& message) {
  for (const json& id : ids) error(id, code, message);
}

// Calls write() directly because error() drops a null id.
void Bridge::parse_error() { write(rpc_error(nullptr, -32700, "Parse error")); }

std::optional<std::string> Bridge::protocol_version() const {
  // Takes one snapshot, so the string stays alive while it is copied even if another thread stores
  // a newer version.
  std::shared_ptr<const std::string> version = protocol_version_.load();
  if (!version) return std::nullopt;
  return *version;
}

// Runs on several threads at once, so it changes members only through the atomics and write(). A
// failure is answered once for each id collected from the line; a line of notifications mostly
// fails without output.
void Bridge::forward(const std::string& line) {
  if (line.size() > MAX_LINE_BYTES) {
    parse_error();
    return;
  }
  json message;
  try {
    message = utils::parse_json(line, {.max_bytes = MAX_LINE_BYTES});
  } catch (const std::exception&) {
    parse_error();
    return;
  }
  const std::vector<json> ids = request_ids(message);
  // A token a header cannot carry is never sent.
  if (has_control_character(token_)) {
    error(ids, -32001, "Quorvanta rejected the token. The token holds control characters.");
    return;
  }
  utils::HttpRequest request{.method = "POST",
                             .url = url_,
                             .headers = {{"Content-Type", "application/json"},
                                         {"Accept", "application/json, text/event-stream"},
                                         {"Authorization", "Bearer " + token_}},
                             .body = line,
                             .timeout = std::chrono::seconds(TIMEOUT_SECONDS)};
  // Absent until an answer has carried a protocolVersion, so the first request goes without this
  // header.
  if (std::optional<std::string> version = protocol_version()) {
    request.headers.emplace_back("MCP-Protocol-Version", *version);
  }
  utils::HttpResponse response;
  try {
    response = utils::http_request(request);
  } catch (const std::exception& e) {
    logger()->warn("MCP relay could not send a request: {}", e.what());
    response.answered = false;
  }
  if (!response.answered) {
    // exchange() returns the old value, so just one of several failing threads prints the notice.
    // The flag is never cleared: a later success does not change the exit code that main() takes
    // from it.
    if (!unreachable_.exchange(true)) {
      std::fprintf(stderr, "The MCP relay could not reach the agent server at %s\n", url_.c_str());
    }
    error(ids, -32000, NOT_RUNNING);
    return;
  }
  if (response.status_code < 200 || response.status_code > 299) {
    // May be "". The trim() in the last branch then removes the blank left behind, so a plain 500
    // ends in "HTTP 500."
    const std::string hint = hint_of(response.body);
    const std::optional<std::pair<int, std::string>> refusal = rpc_error_of(response.body);
    // Tested before the JSON-RPC refusal, so a 401 is reported as a token problem whatever its
    // body holds.
    if (response.status_code == 401) {
      error(ids, -32001, "Quorvanta rejected the token. " + hint);
    } else if (refusal && ids.empty()) {
      // The endpoint's refusal of what it could not read an id from, as it gave it.
      write(rpc_error(nullptr, refusal->first, refusal->second));
    } else if (refusal) {
      // The server's own code and message go to each id, so a refused batch of three requests
      // yields three error lines.
      error(ids, refusal->first, refusal->second);
    } else {
      // A redirect is reported as any other status: it is never followed.
      error(ids, -32000,
            trim("Quorvanta MCP HTTP " + std::to_string(response.status_code) + ". " + hint));
    }
    return;
  }
  // An answer without a body is normal for notifications, and there is no line to write for it.
  if (trim(response.body).empty()) return;
  json body;
  try {
    body = utils::parse_json(response.body);
  } catch (const std::exception&) {
    error(ids, -32603, "Invalid response from Quorvanta");
    return;
  }
  // A batch answer is split here, so each of its items becomes a line of its own.
  const json items = body.is_array() ? body : json::array({body});
  for (const json& item : items) {
    if (item.is_object()) {
      auto result = item.find("result");
      if (result != item.end() && result->is_object()) {
        json version = result->value("protocolVersion", json(nullptr));
        if (utils::truthy(version)) {
          // Stored before the item is written: an agent that waits for this answer and then sends
          // its next line will have the version header on it.
          protocol_version_.store(std::make_shared<const std::string>(utils::to_str(version)));
        }
      }
    }
    write(item);
  }
}

std::string usage_text() {
  return "The agent relay (--mcp-stdio), for agents that speak MCP over standard input and "
         "output:\n"
         "it forwards each JSON-RPC line to the running program's agent server (switch it on in\n"
         "the window and make a token there first) and writes each answer as one line.\n"
         "  --port PORT          the agent server's port, 1-65535 (default " +
         std::to_string(DEFAULT_PORT) +
         ", or QUORVANTA_MCP_PORT)\n"
         "  --token TOKEN        the agent token (or QUORVANTA_MCP_TOKEN)\n";
}

// Works in two passes: the loop checks only the form of the arguments, then setting() looks up the
// values. Help or an error returns at once, with the other fields not yet filled in.
Options read_options(const std::vector<std::string>& argv) {
  Options options;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& item = argv[i];
    if (item == "--help" || item == "-h") {
      options.help = true;
      return options;
    }
    if (item == "--port" || item == "--token") {
      // Steps over the value so it is not checked as an option itself: in "--token --help",
      // "--help" is the token.
      ++i;
      if (i == argv.size()) {
        options.error = "option " + item + " needs a value";
        return options;
      }
    } else if (item != "--mcp-stdio" && !item.starts_with("--port=") &&
               !item.starts_with("--token=")) {
      options.error = "unknown option " + item;
      return options;
    }
  }
  const std::string port_text = setting(argv, "--port", "QUORVANTA_MCP_PORT");
  if (!port_text.empty()) {
    const std::optional<int64_t> parsed = utils::parse_int(port_text);
    // Any port number passes, including those below the MIN_PORT that the settings accept. With no
    // text at all the default stays.
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      options.error = "the port '" + port_text + "' is not a number from 1 to 65535";
      return options;
    }
    options.port = static_cast<int>(*parsed);
  }
  // Trimming removes a line end that came along with the value, which forward() would otherwise
  // refuse as a control character.
  options.token = trim(setting(argv, "--token", "QUORVANTA_MCP_TOKEN"));
  return options;
}

int main(const std::vector<std::string>& argv) {
  const Options options = read_options(argv);
  if (options.help) {
    std::fputs((std::string(USAGE_LINE) + "\n" + usage_text()).c_str(), stdout);
    return 0;
  }
  if (!options.error.empty()) {
    std::fprintf(stderr, "%squorvanta --mcp-stdio: error: %s\n", USAGE_LINE, options.error.c_str());
    return 2;
  }
  // Done once here, before any thread can make a request.
  utils::ensure_curl_initialised();
  Bridge bridge("http://127.0.0.1:" + std::to_string(options.port) + "/mcp", options.token,
                write_stdout);
  // Only a notice: the relay still runs, and the server decides about requests with an empty
  // token.
  if (options.token.empty()) std::fputs("QUORVANTA_MCP_TOKEN is not set\n", stderr);

  struct Forwarding {
    std::thread thread;
    // Shared with the thread, and set as its last step, so a join after seeing true does not wait
    // for a request.
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Forwarding> threads;
  std::string pending;
  bool overlong = false;  // the current line passed MAX_LINE_BYTES; the rest of it is dropped
  char buffer[65536];
  // A thread for each line keeps a slow request from holding up the ones after it. The lambda owns
  // its line but refers to `bridge`, so all threads must be joined before main() returns.
  auto dispatch_line = [&](std::string line) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads.push_back({std::thread([&bridge, finished, line = std::move(line)] {
                         bridge.forward(line);
                         finished->store(true);
                       }),
                       finished});
    // Threads that have finished are joined as new ones start.
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto end_line = [&] {
    if (overlong) {
      bridge.parse_error();
    } else {
      // Trimming also takes off the carriage return of a CRLF line end, and a line of blanks is
      // skipped without an answer.
      std::string line = trim(pending);
      if (!line.empty()) dispatch_line(std::move(line));
    }
    pending.clear();
    overlong = false;
  };
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      // Without a line feed `lf` is npos and the part is the whole rest of the chunk; it waits in
      // `pending` for the next read.
      std::string_view part = chunk.substr(0, lf);
      if (!overlong) {
        pending.append(part);
        // Checked after each piece, so `pending` outgrows the limit by less than one buffer before
        // it is emptied. The overlong line is answered once its end comes.
        if (pending.size() > MAX_LINE_BYTES) {
          overlong = true;
          pending.clear();
        }
      }
      if (lf == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed is still handled. The joins that follow let outstanding
  // answers be written, and destroying a thread not yet joined would end the process.
  if (overlong || !pending.empty()) end_line();
  // Each forwarding ends within its request time-out.
  for (Forwarding& forwarding : threads) forwarding.thread.join();
  return bridge.unreachable() ? 1 : 0;
}

}  // namespace qv::mcp::stdio_bridge
