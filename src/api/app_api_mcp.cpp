// The bridge's agent server: its controller, built once on first use, kept in line with the
// settings from the start-up thread, and stopped first at shutdown.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "mcp_server/mcp_controller.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"

namespace qv::api {

mcp::McpController& AppApi::mcp() {
  std::lock_guard lock(mcp_mutex_);
  if (!mcp_controller_) mcp_controller_ = std::make_unique<mcp::McpController>(*this);
  return *mcp_controller_;
}

// Nothing clears the controller before the destructor, so the pointer stays valid.
mcp::McpController* AppApi::built_mcp() {
  std::lock_guard lock(mcp_mutex_);
  return mcp_controller_.get();
}

void AppApi::sync_mcp() {
  try {
    const bool existed = built_mcp() != nullptr;
    mcp::McpController& controller = mcp();
    if (!existed && !controller.settings().enabled()) return;
    controller.sync();
  } catch (const std::exception& e) {
    utils::get_logger("api.app_api")->error("MCP sync failed: {}", e.what());
  }
}

std::shared_ptr<EventEmitter> AppApi::bound_emitter() const {
  std::lock_guard lock(mutex_);
  return emitter_;
}

std::string AppApi::agent_audit_db_path() { return storage_service().db_path(); }

void AppApi::emit_page_event(const std::string& channel, const json& payload) {
  if (std::shared_ptr<EventEmitter> emitter = bound_emitter()) emitter->emit(channel, payload);
}

bool AppApi::page_ready() {
  std::shared_ptr<EventEmitter> emitter = bound_emitter();
  return emitter && emitter->page_ready();
}

void AppApi::shutdown_mcp() {
  if (mcp::McpController* controller = built_mcp()) controller->shutdown();
}

}  // namespace qv::api
