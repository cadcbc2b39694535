// Polling for actions that wait for the user's approval.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mcp_server/confirmation.h"
#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/json_values.h"
#include "utils/pyconv.h"

namespace qv::mcp::tools {
namespace {

// How long one poll waits for the action to finish.
constexpr double POLL_WAIT_SECONDS = 10.0;

// Reads the agent server's broker, not the bridge: only the token that parked an action sees it.
json get_confirmation_status(const ToolContext& ctx, const json& args) {
  if (!args.is_object() || !args.contains("confirmation_id")) {
    throw std::invalid_argument("confirmation_id is required");
  }
  ActionPtr action = ctx.controller->broker().status(
      utils::to_str(args["confirmation_id"]), utils::text_or_empty(utils::field(ctx.token, "id")));
  if (!action) {
    return error("not_found",
                 {{"hint", "Unknown confirmation_id for this token (or older than one hour)."}});
  }
  wait_for_user(*action, std::min(POLL_WAIT_SECONDS, ctx.controller->confirm_wait_seconds()),
                ctx.stop);
  return action_status(*action);
}

}  // namespace

void register_status_tools(ToolRegistry& registry) {
  static const std::array<ToolRow, 1> ROWS = {{
      {.name = "get_confirmation_status",
       .description =
           "Result of an action that was waiting for the user's approval (issue_invoice, "
           "rectify_invoice, annul_invoice, emails…). Pass the confirmation_id you got. state: "
           "pending (still waiting, ask again in ~15 s), executing, done, failed, declined, "
           "expired.",
       .kind = READ,
       .properties = {{"confirmation_id", string("The confirmation_id returned by the tool.")}},
       .required = {"confirmation_id"},
       .handler = get_confirmation_status},
  }};
  add_rows(registry, ROWS);
}

}  // namespace qv::mcp::tools
