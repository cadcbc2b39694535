// The one object through which the program drives the agent server: it owns the agent
// settings, the audit log, the confirmation broker and, while it runs, the HTTP server, which
// it starts, restarts and stops to match the settings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "mcp_server/agent_bridge.h"
#include "mcp_server/audit.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"
#include "utils/json_fwd.h"

namespace qv::mcp {

class McpHttpServer;

class McpController : public ToolHost {
 public:
  // Starts nothing: no socket, no server, no database access.
  explicit McpController(AgentBridge& bridge);
  // Shuts down as shutdown() does.
  ~McpController() override;
  McpController(const McpController&) = delete;
  McpController& operator=(const McpController&) = delete;

  // Starts, restarts or stops the server to match the settings; the status at the end. A
  // failed start shows as last_error, never as an exception.
  json sync();
  // Stops the server; parked actions stay.
  void stop();
  // At program exit: the server stops, pending actions expire, running ones get up to 30 s.
  void shutdown();
  // {enabled, running, url, port, last_error, pending_confirmations, approval_mode}; no lock.
  json status();

  McpSettings& settings() override { return settings_; }
  AuditLog& audit() override { return audit_; }
  ConfirmationBroker& broker() override { return *broker_; }
  double confirm_wait_seconds() const override { return confirm_wait_seconds_; }
  // How long a tool call waits for the user's decision (WAIT_SECONDS unless a test shortens it).
  void set_confirm_wait_seconds(double seconds) { confirm_wait_seconds_ = seconds; }
  ToolRegistry& registry() override { return tool_registry(); }

 private:
  void emit(const std::string& channel, const json& payload);
  bool ui_available();
  void audit_outcome(const PendingAction& action);
  void start_locked();
  void stop_locked();

  AgentBridge& bridge_;
  McpSettings settings_;
  AuditLog audit_;
  std::unique_ptr<ConfirmationBroker> broker_;
  std::atomic<double> confirm_wait_seconds_ = WAIT_SECONDS;
  std::recursive_mutex lock_;  // serialises sync, stop and shutdown
  // Replaced whole under lock_; status reads them without it.
  std::atomic<std::shared_ptr<McpHttpServer>> server_;
  std::atomic<std::shared_ptr<const std::string>> last_error_;
};

}  // namespace qv::mcp
