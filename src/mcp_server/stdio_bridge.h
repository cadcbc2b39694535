// The relay mode (--mcp-stdio): a second process that forwards each JSON-RPC line of its
// standard input as a POST to the running program's /mcp and writes each answer to its
// standard output, one JSON value per line. It opens no database, settings or window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp::stdio_bridge {

inline constexpr int DEFAULT_PORT = 8790;
inline constexpr int TIMEOUT_SECONDS = 120;
// A longer input line is answered as a parse error and not forwarded. It lies far past the
// endpoint's own body limit, so a request the endpoint refuses for its size is still read and
// answered with its id.
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

// The relay's options with their defaults, as the usage shows them.
std::string usage_text();

// What the relay's command line asks: its usage, a usage error (the message says which
// option), or a run on `port` with `token` (the options, else QUORVANTA_MCP_PORT and
// QUORVANTA_MCP_TOKEN). `argv` may hold "--mcp-stdio" itself.
struct Options {
  bool help = false;
  std::string error;
  int port = DEFAULT_PORT;
  std::string token;
};
Options read_options(const std::vector<std::string>& argv);

// The value of a switch: the argument after `name`, else what follows "=" in the first
// "name=..." argument; nothing when neither is there.
std::optional<std::string> arg(const std::vector<std::string>& argv, std::string_view name);

class Bridge {
 public:
  // `out` receives whole lines (each ending in one line feed), one call per line.
  Bridge(std::string url, std::string token, std::function<void(std::string_view)> out);

  // One JSON value on one line: ", " and ": " between items, UTF-8 as it is, then LF.
  void write(const json& message);
  // The JSON-RPC error for `id`; nothing when the id is missing or null.
  void error(const json& id, int code, const std::string& message);
  // The same error for each of `ids`.
  void error(const std::vector<json>& ids, int code, const std::string& message);
  // The -32700 answer, id null, of a line that is not JSON.
  void parse_error();
  // Forwards one trimmed input line and writes what comes back.
  void forward(const std::string& line);
  std::optional<std::string> protocol_version() const;
  // Whether a request found nothing answering at the URL.
  bool unreachable() const { return unreachable_; }

 private:
  std::string url_;
  std::string token_;
  std::function<void(std::string_view)> out_;
  std::mutex out_mutex_;  // makes each line and its flush one write
  std::atomic<std::shared_ptr<const std::string>> protocol_version_;
  std::atomic<bool> unreachable_ = false;
};

// The relay's entry: `argv` holds the arguments after the program's path. Prints the usage and
// answers 0 for --help, answers 2 at once for an option it does not know or a port that is no
// integer in 1-65535; otherwise reads standard input to its end and answers 0, or 1 when the
// agent server could not be reached (standard error names the URL tried).
int main(const std::vector<std::string>& argv);

}  // namespace qv::mcp::stdio_bridge
