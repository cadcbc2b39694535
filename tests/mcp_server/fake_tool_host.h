// An agent server around the dispatcher without the bridge: real settings over the test's own
// settings file, a real audit log in its own database, a broker whose window can be switched
// off, and a registry of its own.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "mcp_server/audit.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"

namespace qv::mcp::testing {

class FakeToolHost : public ToolHost {
 public:
  explicit FakeToolHost(const std::string& db_path, std::vector<ToolModule> modules = {})
      : settings_(config_),
        audit_([db_path] { return db_path; }),
        registry_(std::move(modules)),
        broker_(
            [this](const std::string& channel, const json& payload) {
              std::lock_guard lock(mutex);
              events.emplace_back(channel, payload);
            },
            [this] { return window.load(); }) {}

  McpSettings& settings() override { return settings_; }
  AuditLog& audit() override { return audit_; }
  ConfirmationBroker& broker() override { return broker_; }
  double confirm_wait_seconds() const override { return wait_seconds; }
  ToolRegistry& registry() override { return registry_; }

  std::vector<json> events_on(const std::string& channel) {
    std::lock_guard lock(mutex);
    std::vector<json> found;
    for (const auto& [name, payload] : events) {
      if (name == channel) found.push_back(payload);
    }
    return found;
  }

  std::atomic<bool> window = true;
  double wait_seconds = 10.0;
  std::mutex mutex;  // guards events
  std::vector<std::pair<std::string, json>> events;

 private:
  config::SecureConfig config_;
  McpSettings settings_;
  AuditLog audit_;
  ToolRegistry registry_;
  ConfirmationBroker broker_;
};

}  // namespace qv::mcp::testing
