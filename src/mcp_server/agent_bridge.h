// What the agent server needs of the bridge the page calls: its methods by name, the invoicing
// road's reads, the user's language, the settings store, the agent audit's database and the page's event sink. The
// bridge implements it, so the agent server includes nothing above it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}
namespace qv::models {
struct Invoice;
}

namespace qv::mcp {

class AgentBridge {
 public:
  virtual ~AgentBridge() = default;

  // The bridge method's answer to the arguments by name, through the method's guard.
  virtual json call_named(const std::string& method, const json& args) = 0;
  // A check of the record an act is about to store: null to store it, else the act's refusal.
  using RecordCheck = std::function<json(const models::Invoice& record)>;
  // call_named, with `check` handed each record the call would issue or annul as it will be
  // stored (its number not yet allocated), under the chain lock, after which nothing changes
  // it: a refusal stops that act with nothing stored, and is the answer.
  virtual json call_checked(const std::string& method, const json& args,
                            const RecordCheck& check) = 0;
  // The reason codes of the payload's missing or invalid fields, in check order.
  virtual std::vector<std::string> check_invoice_payload(const json& payload) const = 0;
  // The invoice the payload describes, dated now when it names no date; none when it cannot be
  // built.
  virtual std::optional<models::Invoice> invoice_from_payload(const json& payload) const = 0;
  // The tax agency's objection to the recipient's foreign identifier, or "".
  virtual std::string recipient_id_error(const json& payload) const = 0;
  // The issuer a call acts for, never "": raises services::NoActiveIssuer when none is chosen,
  // the chosen one is deleted or the choice cannot be read, so that no tool takes an empty scope
  // for every issuer.
  virtual std::string active_issuer_nif() const = 0;
  // The invoice the bridge method `method` (create_invoice, convert_budget_to_invoice,
  // invoice_sales_notes, cancel_invoice, annul_invoice) would store for the arguments by name,
  // built by its own road and stored nowhere: {ok: true, invoice: its dictionary}, or the
  // refusal the method answers.
  virtual json invoice_act_preview(const std::string& method, const json& args) const = 0;

  // The language the user reads the program in, which the agent's refusals are worded in.
  virtual std::string language() const = 0;
  // The settings store the agent server's own settings live in.
  virtual config::SecureConfig& secure_config() = 0;
  // The database the agent audit writes to.
  virtual std::string agent_audit_db_path() = 0;
  // Sends an event to the page; nothing before the page's sink is bound.
  virtual void emit_page_event(const std::string& channel, const json& payload) = 0;
  // Whether a loaded page listens for events (and so can answer an approval).
  virtual bool page_ready() = 0;
};

}  // namespace qv::mcp
