/*
 * Passes tool calls on to the AgentBridge it refers to, keeping no state of its own. A tool gets
 * an instance from its context through of(), then calls bridge methods by name or uses the invoice
 * reads; act_invoice() also sorts a preview into an invoice or a refusal.
 */
#include "mcp_server/tools/tool_bridge.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mcp_server/agent_bridge.h"
#include "mcp_server/registry.h"
#include "models/invoice.h"

namespace qv::mcp::tools {

// The result holds a reference, so it must not outlive the context's bridge.
ToolBridge ToolBridge::of(const ToolContext& ctx) {
  if (ctx.bridge == nullptr) throw std::logic_error("the tool call has no bridge");
  return ToolBridge(*ctx.bridge);
}

json ToolBridge::call(const std::string& method, const json& args) const {
  // Null arguments become an empty object; any other value goes through unchanged.
  return bridge_.call_named(method, args.is_null() ? json::object() : args);
}

json ToolBridge::call_checked(const std::string& method, const json& args,
                              const std::function<json(const models::Invoice&)>& check) const {
  return bridge_.call_checked(method, args.is_null() ? json::object() : args, check);
}

std::vector<std::string> ToolBridge::validate_invoice_payload(const json& payload) const {
  return bridge_.check_invoice_payload(payload);
}

std::optional<models::Invoice> ToolBridge::build_invoice_from_payload(const json& payload) const {
  return bridge_.invoice_from_payload(payload);
}

std::string ToolBridge::payload_recipient_id_error(const json& payload) const {
  return bridge_.recipient_id_error(payload);
}

std::string ToolBridge::active_issuer_nif() const { return bridge_.active_issuer_nif(); }

// Callers should test `invoice`, not `refusal`: an answer that is itself null leaves both empty.
ToolBridge::ActInvoice ToolBridge::act_invoice(const std::string& method, const json& args) const {
  json answer = bridge_.invoice_act_preview(method, args);
  // Only a JSON true counts as success; a missing "ok", 1 or "true" is treated as a refusal.
  if (!answer.is_object() || answer.value("ok", json(false)) != true) {
    return {std::nullopt, std::move(answer)};
  }
  return {models::Invoice::from_dict(answer["invoice"]), nullptr};
}

}  // namespace qv::mcp::tools
