// The one road from an agent tool to the bridge: its methods by name (each with its guard,
// argument binding and failure handler) and the invoicing road's reads, which write nothing. Tools
// reach no service and no store but through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "utils/json_fwd.h"

namespace qv::mcp {
class AgentBridge;
struct ToolContext;
}  // namespace qv::mcp

namespace qv::mcp::tools {

class ToolBridge {
 public:
  explicit ToolBridge(AgentBridge& bridge) : bridge_(bridge) {}
  // The call's bridge; throws std::logic_error when the context holds none.
  static ToolBridge of(const ToolContext& ctx);

  // The bridge method's answer to the arguments by name.
  json call(const std::string& method, const json& args = nullptr) const;
  // The same, each record it issues or annuls first handed to `check` under the chain lock: a
  // refusal stops the act and is the answer (AgentBridge::call_checked).
  json call_checked(const std::string& method, const json& args,
                    const std::function<json(const models::Invoice& record)>& check) const;
  // The reason codes of the payload's missing or invalid fields, in check order.
  std::vector<std::string> validate_invoice_payload(const json& payload) const;
  // The invoice the payload describes; none when it cannot be built.
  std::optional<models::Invoice> build_invoice_from_payload(const json& payload) const;
  // The tax agency's objection to the recipient's foreign identifier, or "".
  std::string payload_recipient_id_error(const json& payload) const;
  // The issuer the call acts for; raises services::NoActiveIssuer when there is none.
  std::string active_issuer_nif() const;
  // The invoice the bridge method would store for the arguments by name, or its refusal.
  struct ActInvoice {
    std::optional<models::Invoice> invoice;
    json refusal;
  };
  ActInvoice act_invoice(const std::string& method, const json& args) const;

 private:
  AgentBridge& bridge_;
};

}  // namespace qv::mcp::tools
