/*
 * Holds the agent tools and builds the refusals agents receive. Each look-up first runs the tool
 * modules if that has not happened yet, and they register their tools through add. Loading takes
 * the load mutex first and the tools mutex inside it, so code holding the tools mutex must not
 * start a look-up. A refusal begins in error; with_hint and with_words then add to it without
 * changing its reason.
 */
#include "mcp_server/registry.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "config/languages.h"
#include "config/refusal_words.h"
#include "mcp_server/agent_bridge.h"
#include "mcp_server/schema_check.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

// Scanned from the top by with_hint. The array's size is written in its type, so a new entry needs
// the count raised too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> HINTS = {{
    {"validation_failed", "Fix the fields listed in 'errors' and call again."},
    {"invalid_recipient_nif", "The customer's NIF/CIF fails its checksum. Check it with the user."},
    {"invalid_issuer_nif",
     "The issuer NIF is invalid. The issuer profile must be fixed in Quorvanta Settings."},
    {"invalid_recipient_id", "The foreign customer ID is not valid for AEAT. See 'error'."},
    {"no_items", "An invoice needs at least one line in 'items'."},
    {"forbidden",
     "This agent token's role (or the signed-in Quorvanta user) lacks the permission."},
    {"not_found", "No record with that id. Search first to get a valid id."},
    {"user_declined",
     "The user declined this action in Quorvanta. Do not retry unless the user asks."},
    {"confirmation_expired",
     "Nobody answered the confirmation in time. Ask the user before trying again."},
    {"confirmation_unavailable",
     "Quorvanta's window is not open, so the user cannot confirm. Ask the user to open "
     "Quorvanta."},
    {"too_many_pending_confirmations",
     "This token already has as many actions waiting for the user as it may. Wait for the user "
     "to answer them (get_confirmation_status) before asking for more."},
    {"issuer_mismatch",
     "That issuer is not the active one in Quorvanta. Ask the user to switch issuer in the app."},
    {"mirrored", "This record was synced from another store and is read-only here."},
}};

// Kinds are compared by text; a new one must be listed here or add rejects its tools.
bool known_kind(const std::string& kind) {
  return kind == READ || kind == WRITE || kind == PREVIEW || kind == ISSUE;
}

}  // namespace

ToolRegistry::ToolRegistry(std::vector<ToolModule> modules) : modules_(std::move(modules)) {}

void ToolRegistry::add(ToolSpec spec) {
  if (!known_kind(spec.kind)) throw std::invalid_argument("unknown MCP tool kind " + spec.kind);
  if (spec.kind == ISSUE && spec.permission.empty()) {
    throw std::invalid_argument("MCP issue tool without a permission: " + spec.name);
  }
  // Every check that can refuse the tool comes before the push, so a rejected one leaves the
  // registry unchanged.
  check_schema_keywords(spec.input_schema);
  std::lock_guard lock(mutex_);
  for (const ToolPtr& existing : tools_) {
    if (existing->name == spec.name) throw std::invalid_argument("duplicate MCP tool " + spec.name);
  }
  // Stored as shared and const, so a pointer handed out by get stays valid when the vector grows
  // and nobody can alter the tool through it.
  tools_.push_back(std::make_shared<const ToolSpec>(std::move(spec)));
}

void ToolRegistry::load() {
  // Held through the whole load, so a caller arriving meanwhile never sees a partial registry.
  std::lock_guard serial(load_mutex_);
  if (loaded_) return;
  // Set before the modules run: a module that looks up a tool re-enters through the recursive
  // mutex and returns above instead of loading again.
  loaded_ = true;
  for (const ToolModule& module : modules_) module(*this);
}

std::vector<ToolPtr> ToolRegistry::all() {
  load();
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk the list without holding the mutex.
  return tools_;
}

ToolPtr ToolRegistry::get(const std::string& name) {
  load();
  std::lock_guard lock(mutex_);
  for (const ToolPtr& tool : tools_) {
    if (tool->name == name) return tool;
  }
  return nullptr;
}

ToolRegistry& tool_registry() {
  // Built on the first call, which C++ makes thread-safe; the modules themselves run only at the
  // first look-up.
  static ToolRegistry registry(tools::tool_modules());
  return registry;
}

const json& empty_object() {
  static const json empty = json::object();
  return empty;
}

json error(std::string_view reason, const json& fields) {
  json result = {{"ok", false}, {"reason", reason}};
  if (fields.is_object()) {
    // A field named "ok" or "reason" would replace the value set above.
    for (const auto& [key, value] : fields.items()) result[key] = value;
  }
  return result;
}

json issuer_mismatch(const json& active_issuer_nif, const json& asked) {
  // Asked ["A1"] with active issuer "B2" gives records ["A1", "B2"]; without an active issuer it
  // stays ["A1"]. Anything but an array counts as no records.
  json records = asked.is_array() ? asked : json::array();
  if (utils::truthy(active_issuer_nif)) records.push_back(active_issuer_nif);
  return error("issuer_mismatch", {{"active_issuer_nif", active_issuer_nif}, {"records", records}});
}

json asked_tax_id(const json& value) {
  // " b-12 " becomes ["B-12"], while "B 12" gives an empty array because of its inner space. A
  // value that is not a string is treated as blank.
  const std::string key =
      utils::upper(utils::strip(value.is_string() ? value.get<std::string>() : ""));
  const bool shaped =
      !key.empty() && key.size() <= 20 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
  return shaped ? json::array({key}) : json::array();
}

json with_hint(const json& result) {
  if (!result.is_object()) return result;
  auto ok = result.find("ok");
  // Only a result that carries "ok" with a value other than true goes on to get a hint.
  if (ok == result.end() || *ok == true) return result;
  auto reason = result.find("reason");
  // A hint already present wins, such as the way out that a missing active issuer brings along.
  if (reason == result.end() || !reason->is_string() || result.contains("hint")) return result;
  for (const auto& [code, hint] : HINTS) {
    if (code == reason->get<std::string>()) {
      // The result is copied only when a hint is found; an unlisted reason passes through as it
      // came.
      json hinted = result;
      hinted["hint"] = hint;
      return hinted;
    }
  }
  return result;
}

json with_words(json result, const AgentBridge* bridge) {
  const std::string lang = bridge != nullptr ? bridge->language() : std::string(config::DEFAULT_LANGUAGE);
  return config::worded_refusal(std::move(result), lang);
}

}  // namespace qv::mcp
