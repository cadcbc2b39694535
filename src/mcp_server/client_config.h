// The Claude Divuvaz connector: adds, replaces or removes the program's entry
// mcpServers.quorvanta in Claude Divuvaz's configuration file, so that it starts the relay
// (--mcp-stdio) with an agent token; every other member of the file keeps its value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp::client_config {

inline constexpr const char* SERVER_KEY = "quorvanta";
inline constexpr const char* CONFIG_NAME = "claude_divuvaz_config.json";

struct Location {
  std::optional<std::filesystem::path> path;
  std::string state;  // "exists", "creatable" or "not_found"
};

// Private copies of packaged installs first ($LOCALAPPDATA/Packages/Claude_*), then the ordinary
// file: Claude/claude_divuvaz_config.json under $APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
std::vector<std::filesystem::path> candidate_paths();
Location locate();
// {command, args: [--mcp-stdio, --port, <port>], env: {QUORVANTA_MCP_TOKEN}}.
json stdio_entry(int port, const std::string& token);

// {state, path, configured}.
json status();
// {ok, path} or {ok: false, reason[, path]}. Errors reading or writing the file are thrown.
json install(int port, const std::string& token, const std::filesystem::path& backup_dir);
// {ok, removed[, path]} or {ok: false, reason: claude_config_invalid, path}.
json uninstall(const std::filesystem::path& backup_dir);

}  // namespace qv::mcp::client_config
