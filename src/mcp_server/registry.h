// The agent tools: their records and kinds, the registry that holds them (filled once, on first
// use, from the tool modules), the agent error result and its hints, the shaping of results for
// agents, and the one dispatcher through which every tool call runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp {

class AgentBridge;
class McpSettings;
class AuditLog;
class ConfirmationBroker;
class PendingAction;
class ToolRegistry;

inline constexpr const char* READ = "read";
inline constexpr const char* WRITE = "write";
inline constexpr const char* PREVIEW = "preview";
inline constexpr const char* ISSUE = "issue";

// What the dispatcher needs of the agent server around it (the controller, or a test's host).
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual McpSettings& settings() = 0;
  virtual AuditLog& audit() = 0;
  virtual ConfirmationBroker& broker() = 0;
  virtual double confirm_wait_seconds() const = 0;
  virtual ToolRegistry& registry() = 0;
};

// One tool call's context: the live bridge, the caller's token record, the agent server, and
// the stop request of the server that runs the call (it ends an approval wait early). An
// approved action runs with the summary the user approved, so it can refuse to do otherwise.
struct ToolContext {
  AgentBridge* bridge = nullptr;
  json token;
  ToolHost* controller = nullptr;
  std::stop_token stop;
  // Null but in the run of a parked action.
  json approved_summary;
};

using ToolHandler = std::function<json(const ToolContext& ctx, const json& args)>;

struct ToolSpec {
  std::string name;
  std::string description;
  json input_schema;
  ToolHandler handler;
  std::string kind = READ;
  // The permission key the token's role must hold; empty: open to every token.
  std::string permission;
  // For issue tools: the approval summary, or an agent error result that refuses the call.
  ToolHandler summarize;
};

using ToolPtr = std::shared_ptr<const ToolSpec>;
// A tool module: registers its tools when loaded.
using ToolModule = std::function<void(ToolRegistry& registry)>;

class ToolRegistry {
 public:
  // The modules loaded, in this order, at the first look-up.
  explicit ToolRegistry(std::vector<ToolModule> modules = {});

  // Throws std::invalid_argument for a second tool of the same name ("duplicate MCP tool
  // <name>"), an unknown kind, an issue tool without a permission key (approval is checked
  // against it) or a schema keyword the argument check does not know.
  void add(ToolSpec spec);
  // Every tool in registration order; loads the modules first, once. A failing load reaches the
  // caller that ran it; later calls see the tools registered before the failure.
  std::vector<ToolPtr> all();
  ToolPtr get(const std::string& name);

 private:
  void load();

  std::vector<ToolModule> modules_;
  std::recursive_mutex load_mutex_;  // guards loaded_; held through the load
  bool loaded_ = false;
  std::mutex mutex_;  // guards tools_
  std::vector<ToolPtr> tools_;
};

// The program's registry, over the agent tool modules.
ToolRegistry& tool_registry();

// {ok: false, reason, ...fields in the order given}.
json error(std::string_view reason, const json& fields = nullptr);
// The refusal of a document that is not the active issuer's: issuer_mismatch with
// `active_issuer_nif`, its `records` the records `asked` for (an array), then that issuer when
// one is active.
json issuer_mismatch(const json& active_issuer_nif, const json& asked);
// The tax ID an agent asked for as a refusal's records name it: trimmed and upper-cased, and
// only when it is at most 20 letters, digits and hyphens (else none), so that a failed lookup
// never echoes other text.
json asked_tax_id(const json& value);
// An empty object for a missing member read by reference (arguments are never copied).
const json& empty_object();
// A failure with a known reason and no hint yet gets the reason's hint as its last key.
json with_hint(const json& result);
// A refusal without words gets them, every field kept: its reason as its `code`, the `text` in
// the user's language (the bridge's; Spanish without one) and the `records` it names.
json with_words(json result, const AgentBridge* bridge);

// The result as an agent may see it: no secrets, raw XML, fingerprints or blobs; long texts cut.
json shape(const json& value);
// Lists of objects as {columns, rows} tables; empty columns left out; midnight times as dates.
json compact(const json& value);
// One page of `rows` with the counts: {ok, items, total, offset, limit, has_more}.
json paginate(const json& rows, const json& args, int default_limit = 20, int maximum = 100);

// The one path of a tool call: role check, approval for issue tools, shaping, hint, audit row.
// Never throws; a failed registry load is answered as `exception`.
json dispatch(const ToolContext& ctx, const std::string& name, const json& args);
// The agent's view of a parked or finished action.
json action_status(const PendingAction& action);
// Waits up to `seconds` for the user's decision on `action`, on a thread that slow peers may
// hold too (the server's reserved threads stay free); at once when none is free.
void wait_for_user(const PendingAction& action, double seconds, std::stop_token stop);

}  // namespace qv::mcp
