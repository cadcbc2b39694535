// The bridge's members of the AI agents tab and of the approval dialog: the agent server's
// status and settings, its tokens, audit log and pending approvals, and the one-click Claude
// Divuvaz connector. The controller and what it owns do the work; these read the page's values
// and shape the answers. An agent token's text is in exactly one answer: create_mcp_token's.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/app_data.h"
#include "mcp_server/client_config.h"
#include "mcp_server/mcp_controller.h"
#include "services/users/user_service.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

// The client name under which the settings remember the token of Claude Divuvaz's entry.
constexpr const char* CLAUDE_CLIENT = "claude_divuvaz";
constexpr const char* CLAUDE_LABEL = "Claude Divuvaz";

json refusal(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }

// The given fields are merged last, so an "ok" among them replaces the true set here. They must be
// a JSON object, since update throws on other types.
json ok_with(const json& fields) {
  json answer = {{"ok", true}};
  answer.update(fields);
  return answer;
}

// Claude Divuvaz's file is copied here before it changes.
std::filesystem::path claude_backup_dir() { return config::get_app_data_dir() / "backups"; }

// The settings tab's row of each registered tool, in registry order.
json tool_rows(mcp::ToolRegistry& registry) {
  json rows = json::array();
  for (const mcp::ToolPtr& tool : registry.all()) {
    rows.push_back({{"name", tool->name},
                    {"kind", tool->kind},
                    {"permission", tool->permission},
                    {"description", tool->description}});
  }
  return rows;
}

json role_list() {
  json roles = json::array();
  for (std::string_view role : services::ROLES) roles.push_back(role);
  return roles;
}

// The page's port: none for "no change" (absent, null or empty text), the whole number, or a
// value that gives none. A list or a map has no number form at all and throws.
struct PortValue {
  // Empty with invalid false means "leave the port alone"; callers must test invalid first,
  // because a bad port leaves this empty as well.
  std::optional<json> value;
  bool invalid = false;
};

PortValue port_value(const json& payload) {
  auto it = payload.find("port");
  // The order matters: the end test must come before the iterator is read, and the string test
  // before get_ref, which throws on another type.
  if (it == payload.end() || it->is_null() ||
      (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return {};
  }
  if (it->is_array() || it->is_object()) throw std::invalid_argument("port: not a number");
  std::optional<int64_t> number = utils::to_int(*it);
  if (!number) return {.invalid = true};
  // Only the form of the number is checked here, not whether it is in the range of a port.
  return {.value = json(*number)};
}

}  // namespace

// The whole payload is read before the controller is touched, so an invalid port neither builds
// the controller nor changes a setting. A payload that is not an object counts as an empty one: no
// value is given for any setting, but the sync still runs.
json AppApi::save_mcp_settings(const json& given) {
  const json payload = given.is_object() ? given : json::object();
  std::optional<json> enabled;
  // Presence decides here, unlike for the other two: a null "enabled" is passed on as a given
  // value, while a null port or approval_mode means no change.
  if (auto it = payload.find("enabled"); it != payload.end()) enabled = json(utils::truthy(*it));
  const PortValue port = port_value(payload);
  if (port.invalid) return refusal("invalid_port");
  std::optional<json> approval_mode;
  if (auto it = payload.find("approval_mode"); it != payload.end() && utils::truthy(*it)) {
    approval_mode = *it;
  }
  mcp::McpController& controller = mcp();
  try {
    // All three values go in one call, so a refusal comes before the sync. Only McpSettingsError
    // becomes an answer; other exceptions go on to the caller.
    controller.settings().update(enabled, port.value, approval_mode);
  } catch (const mcp::McpSettingsError& e) {
    return refusal(e.reason());
  }
  // Runs after the update so that the server follows the new settings, and the status returned is
  // the one after that.
  const json status = controller.sync();
  return {{"ok", true}, {"settings", controller.settings().public_view()}, {"status", status}};
}

json AppApi::resolve_mcp_confirmation(const std::string& confirmation_id, bool approved) {
  // built_mcp is used instead of mcp() because without a controller nothing can be pending, and
  // answering should not build one.
  mcp::McpController* controller = built_mcp();
  if (controller == nullptr) return refusal("not_found");
  mcp::ActionPtr action = controller->broker().get(confirmation_id);
  if (!action) return refusal("not_found");
  // Rejecting an action asks for no permission; only approving does.
  if (approved) {
    // The window user approves in their own name: they must hold what the tool itself needs.
    mcp::ToolPtr tool = controller->registry().get(action->tool);
    if (tool && !tool->permission.empty()) {
      // A null answer means the permission is held. Otherwise the denial is returned before
      // resolve is called, so this attempt does not decide the action.
      json denied = permission_denied(tool->permission);
      if (!denied.is_null()) return denied;
    }
  }
  return controller->broker().resolve(action->id, approved);
}

json AppApi::connect_claude_divuvaz() {
  // Held to the end, so that two connects, or a connect and a disconnect, cannot mix their changes
  // to the file and to the remembered token.
  std::lock_guard serial(claude_mutex_);
  mcp::McpController& controller = mcp();
  mcp::McpSettings& settings = controller.settings();
  json created;
  try {
    // The new token is made first because the client's file has to contain it. The earlier token
    // is revoked only once the file is written, so a failed connect leaves it alone.
    created = settings.create_token(CLAUDE_LABEL, std::string(mcp::DEFAULT_ROLE));
  } catch (const mcp::McpSettingsError& e) {
    return refusal(e.reason());
  }
  const std::string token_id = created["id"].get<std::string>();
  json installed;
  try {
    installed = mcp::client_config::install(settings.port(), created["token"].get<std::string>(),
                                            claude_backup_dir());
  } catch (...) {
    // Without this, an exception would leave behind a valid token that no client entry uses. The
    // exception itself still goes to the caller.
    settings.revoke_token(token_id);
    throw;
  }
  // A missing "ok" counts as failure. The installer's own answer is returned, with its reason if
  // it gives one.
  if (installed.value("ok", json(false)) != true) {
    settings.revoke_token(token_id);
    return installed;
  }
  const std::string previous = settings.client_token_id(CLAUDE_CLIENT);
  // With "a" remembered and "b" just created, "a" is revoked and "b" is remembered next. On a
  // first connect there is nothing to revoke.
  if (!previous.empty() && previous != token_id) settings.revoke_token(previous);
  settings.set_client_token_id(CLAUDE_CLIENT, token_id);
  // Connecting also switches the server on if it was off; port and approval mode are given no new
  // value. The sync must follow this line to act on it.
  if (!settings.enabled()) settings.update(json(true), std::nullopt, std::nullopt);
  const json status = controller.sync();
  return {{"ok", true}, {"path", text_or_empty(field(installed, "path"))}, {"status", status}};
}

json AppApi::disconnect_claude_divuvaz() {
  std::lock_guard serial(claude_mutex_);
  json removed = mcp::client_config::uninstall(claude_backup_dir());
  // The token is revoked only after the entry is gone. If the removal fails, the token stays valid
  // and remembered, so the call can be repeated.
  if (removed.value("ok", json(false)) != true) return removed;
  mcp::McpSettings& settings = mcp().settings();
  const std::string remembered = settings.client_token_id(CLAUDE_CLIENT);
  if (!remembered.empty()) {
    settings.revoke_token(remembered);
    settings.set_client_token_id(CLAUDE_CLIENT, "");
  }
  return removed;
}

void AppApi::register_mcp_methods() {
  methods_.add({.name = "get_mcp_status"}, [this](const Args&) { return ok_with(mcp().status()); });
  methods_.add({.name = "get_mcp_settings"}, [this](const Args&) -> json {
    mcp::McpController& controller = mcp();
    const json tools = tool_rows(controller.registry());
    return {{"ok", true},
            {"settings", controller.settings().public_view()},
            {"status", controller.status()},
            {"tokens", controller.settings().list_tokens()},
            {"roles", role_list()},
            {"tools", tools}};
  });
  methods_.add({.name = "save_mcp_settings"},
               [this](const Args& args) { return save_mcp_settings(args[0]); });
  methods_.add({.name = "create_mcp_token"}, [this](const Args& args) -> json {
    // A missing or empty role falls back to the default one; any other value goes to create_token,
    // whose settings error becomes a refusal.
    const json role = utils::truthy(args[1]) ? args[1] : json(mcp::DEFAULT_ROLE);
    try {
      return ok_with(mcp().settings().create_token(json(text_or_empty(args[0])), role));
    } catch (const mcp::McpSettingsError& e) {
      return refusal(e.reason());
    }
  });
  methods_.add(
      {.name = "list_mcp_tokens", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) -> json {
        return {{"ok", true}, {"rows", mcp().settings().list_tokens()}};
      });
  methods_.add({.name = "revoke_mcp_token"}, [this](const Args& args) -> json {
    if (mcp().settings().revoke_token(text_or_empty(args[0]))) return {{"ok", true}};
    return refusal("not_found");
  });
  // Reads the client's state without the controller, so asking for it does not build one.
  methods_.add({.name = "get_claude_divuvaz_status"},
               [](const Args&) { return ok_with(mcp::client_config::status()); });
  methods_.add({.name = "connect_claude_divuvaz"},
               [this](const Args&) { return connect_claude_divuvaz(); });
  methods_.add({.name = "disconnect_claude_divuvaz"},
               [this](const Args&) { return disconnect_claude_divuvaz(); });
  methods_.add({.name = "get_mcp_audit",
                .failure_keys = keep_on_failure({{"rows", json::array()}, {"total", 0}})},
               [this](const Args& args) { return ok_with(mcp().audit().list(args[0], args[1])); });
  methods_.add(
      {.name = "list_mcp_pending", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) -> json {
        // Listing does not build the controller either; until there is one, the list is empty.
        mcp::McpController* controller = built_mcp();
        return {{"ok", true},
                {"rows", controller ? controller->broker().pending() : json::array()}};
      });
  methods_.add({.name = "resolve_mcp_confirmation"}, [this](const Args& args) {
    return resolve_mcp_confirmation(text_or_empty(args[0]), utils::truthy(args[1]));
  });
}

}  // namespace qv::api
