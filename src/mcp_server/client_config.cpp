/*
 * Finds the other program's configuration file and edits one member of its mcpServers. status(),
 * install() and uninstall() each start from locate() and read through read_config(), which throws
 * for a file it cannot read but returns no config for text that is not a JSON object. The two
 * editing calls change a parsed copy, back up the text they read and then replace the file;
 * install() also reads the result back. Nothing is remembered between calls, so each one looks the
 * file up and parses it anew.
 */
#include "mcp_server/client_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "utils/atomic_file.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/utf8.h"

namespace qv::mcp::client_config {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server.client_config"); }

// A variable set to nothing counts as unset, so candidate_paths() moves on to its next choice
// instead of building a relative path.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The text is kept even when it does not parse. It is the text after read_config() has dropped the
// byte order mark and unified the line ends, and it is what goes into the backup.
struct Read {
  std::optional<json> config;  // none: not JSON, or not an object
  std::string raw;
};

Read read_config(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (!utils::is_valid_utf8(text)) throw std::runtime_error(path.string() + " is not UTF-8 text");
  // Dropping the byte order mark here also lets a file that holds nothing else count as blank
  // below.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc".
    if (text[i] == '\r') {
      lf += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf += text[i];
    }
  }
  bool blank = std::all_of(lf.begin(), lf.end(), [](char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  });
  // A blank file reads as an empty object, so install() can fill it instead of refusing it as
  // invalid.
  if (blank) return {json::object(), lf};
  try {
    json parsed = utils::parse_json(lf);
    if (!parsed.is_object()) return {std::nullopt, lf};
    return {parsed, lf};
  } catch (const std::exception&) {
    // A parse error is an answer, not an exception: install() and uninstall() then report
    // claude_config_invalid and leave the file as it is.
    return {std::nullopt, lf};
  }
}

std::string backup_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("claude_divuvaz_config.") + stamp + ".json";
}

// A failed backup is only logged and the edit goes on. The copy is readable by its owner alone,
// since the text can hold an agent token.
void backup(const std::string& raw, const fs::path& backup_dir) {
  try {
    utils::create_private_directories(backup_dir);
    utils::write_file_atomically(backup_dir / backup_name(), raw, 0600);
  } catch (const std::exception& e) {
    logger()->warn("Could not back up claude_divuvaz_config.json: {}", e.what());
  }
}

// The other program's file is replaced whole (temporary file, flush, rename), keeping its mode,
// so that a failed write never leaves it cut short.
void write_config(const fs::path& path, const json& config, bool create) {
  std::string text =
      utils::dump_json(config, {.indent = 2, .ensure_ascii = false, .item_separator = ","}) + "\n";
  // A new file gets 0600 because the entry carries the token. For an existing one the mask strips
  // the file type bits from st_mode: 0100644 becomes 0644.
  mode_t mode = 0600;
  struct stat info {};
  if (!create && ::stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
  utils::write_file_atomically(path, text, mode);
}

// Compares whole path components, so a folder called "MyPackages" does not match.
bool has_packages_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "Packages") return true;
  }
  return false;
}

// Accepts more shapes than install() writes: a key of an object, an element of a list, or a
// substring of a text. Null and other falsy values return before the type checks; a value such as
// 5 reaches the throw.
bool configured_in(const json& config) {
  if (!config.is_object() || config.empty()) return false;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !utils::truthy(*servers)) return false;
  if (servers->is_object()) return servers->contains(SERVER_KEY);
  if (servers->is_array()) {
    return std::find(servers->begin(), servers->end(), json(SERVER_KEY)) != servers->end();
  }
  if (servers->is_string())
    return servers->get<std::string>().find(SERVER_KEY) != std::string::npos;
  throw std::runtime_error("mcpServers is neither an object, a list nor a text");
}

}  // namespace

std::vector<fs::path> candidate_paths() {
  std::vector<fs::path> found;
  if (std::optional<std::string> local = env("LOCALAPPDATA")) {
    std::vector<fs::path> copies;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(*local) / "Packages", error), end; !error && it != end;
         it.increment(error)) {
      std::string name = it->path().filename().string();
      if (utils::ascii_lower(name).starts_with("claude_")) copies.push_back(it->path());
    }
    // A missing Packages folder or a listing that breaks off midway drops all the packaged copies,
    // so the choice never rests on a partial listing.
    if (error) copies.clear();
    // Directory order is unspecified; sorting keeps the first match the same from call to call.
    std::sort(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
      return utils::ascii_lower(a.string()) < utils::ascii_lower(b.string());
    });
    for (const fs::path& copy : copies) {
      found.push_back(copy / "LocalCache" / "Roaming" / "Claude" / CONFIG_NAME);
    }
  }
  // Only the first variable that is set counts: with APPDATA present the other two are not tried,
  // even if its folder does not exist.
  fs::path base;
  if (std::optional<std::string> appdata = env("APPDATA")) {
    base = *appdata;
  } else if (std::optional<std::string> xdg = env("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (std::optional<std::string> home = env("HOME")) {
    base = fs::path(*home) / ".config";
  }
  if (!base.empty()) found.push_back(base / "Claude" / CONFIG_NAME);
  return found;
}

// Two passes, so that an existing file late in the list wins over one that could be created
// earlier. Packaged copies are used when present but never created, and the ordinary file is
// creatable only if its Claude folder already exists.
Location locate() {
  const std::vector<fs::path> candidates = candidate_paths();
  std::error_code error;
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return {candidate, "exists"};
  }
  for (const fs::path& candidate : candidates) {
    if (has_packages_component(candidate)) continue;
    if (fs::is_directory(candidate.parent_path(), error)) return {candidate, "creatable"};
    break;
  }
  return {std::nullopt, "not_found"};
}

json stdio_entry(int port, const std::string& token) {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) logger()->warn("The program's own path cannot be read: {}", error.message());
  // In nlohmann's brace lists, pairs that start with a string make an object and anything else an
  // array: the three plain texts of args become an array, the single pair inside env an object.
  // Keep the inner braces of env. The port is passed as text because it is a command-line
  // argument.
  return {{"command", exe.string()},
          {"args", {"--mcp-stdio", "--port", std::to_string(port)}},
          {"env", {{"QUORVANTA_MCP_TOKEN", token}}}};
}

json status() {
  Location where = locate();
  bool configured = false;
  if (where.state == "exists") {
    try {
      Read read = read_config(*where.path);
      configured = read.config && configured_in(*read.config);
    } catch (const fs::filesystem_error&) {
      configured = false;
    }
  }
  return {{"state", where.state},
          {"path", where.path ? where.path->string() : ""},
          {"configured", configured}};
}

json install(int port, const std::string& token, const fs::path& backup_dir) {
  Location where = locate();
  if (where.state == "not_found") return {{"ok", false}, {"reason", "claude_not_found"}};
  const fs::path& path = *where.path;
  json config = json::object();
  if (where.state == "exists") {
    Read read = read_config(path);
    if (!read.config) {
      return {{"ok", false}, {"reason", "claude_config_invalid"}, {"path", path.string()}};
    }
    config = *read.config;
    backup(read.raw, backup_dir);
  }
  json servers = config.value("mcpServers", json(nullptr));
  // An entry needs a key to sit under, so a missing member or one of another type gives way to a
  // new object.
  if (!servers.is_object()) servers = json::object();
  // Assigning by key means a repeated install leaves one entry, with the latest port and token.
  servers[SERVER_KEY] = stdio_entry(port, token);
  config["mcpServers"] = servers;
  write_config(path, config, where.state != "exists");
  // Success is judged by what the file now holds. Each step down checks for an object first,
  // because value() throws on other types; a break anywhere leaves `stored` null, which never
  // equals the token.
  Read back = read_config(path);
  json written = back.config.value_or(json::object());
  json stored = nullptr;
  if (written.is_object()) {
    json entry = written.value("mcpServers", json::object());
    if (entry.is_object()) entry = entry.value(SERVER_KEY, json::object());
    if (entry.is_object()) entry = entry.value("env", json::object());
    if (entry.is_object()) stored = entry.value("QUORVANTA_MCP_TOKEN", json(nullptr));
  }
  if (written.empty() || stored != token) {
    return {{"ok", false}, {"reason", "claude_config_write_failed"}, {"path", path.string()}};
  }
  return {{"ok", true}, {"path", path.string()}};
}

json uninstall(const fs::path& backup_dir) {
  Location where = locate();
  if (where.state != "exists") return {{"ok", true}, {"removed", false}};
  const fs::path& path = *where.path;
  Read read = read_config(path);
  if (!read.config) {
    return {{"ok", false}, {"reason", "claude_config_invalid"}, {"path", path.string()}};
  }
  json config = *read.config;
  auto servers = config.find("mcpServers");
  // Nothing to remove counts as success, and returning here avoids a needless backup and rewrite.
  if (servers == config.end() || !servers->is_object() || !servers->contains(SERVER_KEY)) {
    return {{"ok", true}, {"removed", false}, {"path", path.string()}};
  }
  backup(read.raw, backup_dir);
  // `servers` points into the local `config`, so the erase is what write_config() stores. Other
  // servers stay, and mcpServers stays even when it is left empty.
  servers->erase(SERVER_KEY);
  write_config(path, config, false);
  return {{"ok", true}, {"removed", true}, {"path", path.string()}};
}

}  // namespace qv::mcp::client_config
