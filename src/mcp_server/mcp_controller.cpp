/*
 * Keeps the HTTP server in step with the settings and writes an audit row when a parked action
 * ends. sync, stop and shutdown serialise on the recursive lock, then swap the server pointer
 * whole, so status can read it without locking. The broker works through callbacks into this
 * object: page events leave by the bridge, and finished actions come back to be audited.
 */
#include "mcp_server/mcp_controller.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "mcp_server/server.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::mcp {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server"); }

// Compares the bare number only; the error's category is not looked at.
bool port_in_use(const std::system_error& e) {
  const int code = e.code().value();
  return code == EADDRINUSE || code == 98 || code == 48 || code == 10048 || code == 10013;
}

}  // namespace

// The last error starts as an empty string, not a null pointer, because status dereferences it
// unchecked.
McpController::McpController(AgentBridge& bridge)
    : bridge_(bridge),
      settings_(bridge.secure_config()),
      audit_([&bridge] { return bridge.agent_audit_db_path(); }),
      last_error_(std::make_shared<const std::string>()) {
  // These callbacks capture this, so the broker must not outlive the controller; owning it through
  // a unique_ptr in a non-copyable class ensures that.
  broker_ = std::make_unique<ConfirmationBroker>(
      [this](const std::string& channel, const json& payload) { emit(channel, payload); },
      [this] { return ui_available(); }, TTL_SECONDS,
      [this](const PendingAction& action) { audit_outcome(action); });
}

McpController::~McpController() { shutdown(); }

json McpController::sync() {
  std::lock_guard lock(lock_);
  const bool want = settings_.enabled();
  std::shared_ptr<McpHttpServer> current = server_.load();
  // A server already running on the configured port is left alone. If it runs on 8000 and the
  // setting now says 8001, it is stopped and a new one started.
  if (want && current && current->running() && current->port() == settings_.port()) {
    return status();
  }
  stop_locked();
  if (want) start_locked();
  return status();
}

void McpController::stop() {
  std::lock_guard lock(lock_);
  stop_locked();
}

void McpController::shutdown() {
  {
    std::lock_guard lock(lock_);
    stop_locked();
  }
  // Called after the lock is released, since it may wait for running actions and would otherwise
  // block sync and stop meanwhile.
  broker_->shutdown();
}

json McpController::status() {
  // Loaded once, so running, url and port all describe the same server even if another thread
  // swaps it.
  std::shared_ptr<McpHttpServer> current = server_.load();
  const bool running = current && current->running();
  return {{"enabled", settings_.enabled()},
          {"running", running},
          {"url", running ? current->url() : ""},
          {"port", running ? current->port() : settings_.port()},
          {"last_error", *last_error_.load()},
          {"pending_confirmations", broker_->pending().size()},
          {"approval_mode", settings_.approval_mode()}};
}

void McpController::start_locked() {
  const int port = settings_.port();
  auto server = std::make_shared<McpHttpServer>(*this, &bridge_, port);
  try {
    server->start();
    // Stored only after start returned, so a server that threw is dropped here and status never
    // sees it.
    server_.store(server);
    last_error_.store(std::make_shared<const std::string>());
    logger()->info("MCP server listening on {}", server->url());
  } catch (const std::system_error& e) {
    last_error_.store(std::make_shared<const std::string>(
        port_in_use(e) ? std::string("port_in_use") : std::string("bind_failed: ") + e.what()));
    logger()->warn("MCP server could not bind port {}: {}", port, e.what());
  } catch (const std::exception& e) {
    last_error_.store(
        std::make_shared<const std::string>(std::string("start_failed: ") + e.what()));
    logger()->error("MCP server start failed: {}", e.what());
  }
}

void McpController::stop_locked() {
  // Emptied before stopping: status reports the server as down at once, and a throwing stop cannot
  // leave it stored.
  std::shared_ptr<McpHttpServer> current = server_.exchange(nullptr);
  if (!current) return;
  try {
    current->stop();
  } catch (const std::exception& e) {
    logger()->error("MCP server stop failed: {}", e.what());
  }
}

void McpController::emit(const std::string& channel, const json& payload) {
  bridge_.emit_page_event(channel, payload);
}

bool McpController::ui_available() {
  return bridge_.page_ready();
}

void McpController::audit_outcome(const PendingAction& action) {
  json result = action.result();
  // value() throws on anything but an object, so a null result is read as an empty one.
  if (!result.is_object()) result = json::object();
  // The refusal's own code first; an act without one is told by how it ended (approved, failed,
  // declined, expired), never by an empty reason.
  json reason = result.value("code", json(nullptr));
  if (!utils::truthy(reason)) reason = result.value("reason", json(nullptr));
  if (!utils::truthy(reason)) {
    const std::string state = action.state();
    // With neither code nor reason, a done action under automatic approval is logged as
    // "auto_approved", and an expired one as "expired".
    reason = state != DONE ? state : action.auto_approved ? "auto_approved" : "approved";
  }
  audit_.record({.token = action.token,
                 .tool = action.tool,
                 .kind = ISSUE,
                 .args = &action.args,
                 .ok = utils::truthy(result.value("ok", json(false))),
                 .reason = utils::to_str(reason),
                 .confirmation = action.audit_state()});
}

}  // namespace qv::mcp
