// The one path of every agent tool call, and the agent's view of a parked action.
#include <nlohmann/json.hpp>

#include "mcp_server/audit.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/registry.h"
#include "mcp_server/settings.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/users/user_service.h"
#include "utils/http_server.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::mcp {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server.registry"); }

constexpr const char* RUNNING_MESSAGE = "Approved; Quorvanta is running it. Check again shortly.";

// A call's answer and the confirmation text for its audit row: empty when no approval was sought,
// "refused" or "unavailable" when nothing was parked, else the action's audit state.
struct Outcome {
  json result;
  std::string confirmation;
};

// Gives an empty string for a non-object, a missing key or a null, so callers need no checks of
// their own.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

// No issuer to act for is never widened to every issuer: the call is refused with why and
// what the user does.
json no_issuer_refusal(const services::NoActiveIssuer& e) {
  // The hint is set here, so with_hint later leaves it as it is.
  return error("no_active_issuer",
               {{"cause", e.cause_code()}, {"error", e.what()}, {"hint", e.way_out()}});
}

// The handler's answer, run at once or once approved: no issuer to act for is its refusal.
json run_handler(const ToolHandler& handler, const ToolContext& ctx, const json& args) {
  // Other exceptions pass through: to dispatch for a direct call, or to whatever runs the action
  // for a parked one.
  try {
    return handler(ctx, args);
  } catch (const services::NoActiveIssuer& e) {
    return no_issuer_refusal(e);
  }
}

Outcome confirmed(const ToolContext& ctx, const ToolSpec& tool, const json& args) {
  // Runs before anything is parked, so a call the summary refuses never reaches the user.
  json summary = tool.summarize ? tool.summarize(ctx, args) : json{{"title", tool.name}};
  // Only an explicit false refuses; a summary without "ok" goes on to approval.
  if (summary.is_object() && summary.contains("ok") && summary["ok"] == false) {
    return {summary, ""};
  }
  ToolHost& host = *ctx.controller;
  // The action outlives this call: it keeps its own copies of the context and arguments.
  ToolContext kept = ctx;
  // The stop request belongs to this call's wait, not to the action, which may run after the call
  // has returned. The bridge and controller are copied as bare pointers and must outlive the
  // action.
  kept.stop = {};
  kept.approved_summary = summary;
  ToolHandler handler = tool.handler;
  ActionPtr action;
  try {
    // May hand back the open action of an earlier identical request, in which case this call
    // simply waits on that one.
    action = host.broker().submit(
        ctx.token, tool.name, args, summary,
        [kept, handler, args] { return run_handler(handler, kept, args); },
        host.settings().auto_approve());
  } catch (const TooManyPending&) {
    return {error("too_many_pending_confirmations", {{"limit", MAX_PENDING_PER_TOKEN}}), "refused"};
  }
  if (!action) return {error("confirmation_unavailable"), "unavailable"};
  // The outcome of the wait is not needed: if time ran out, action_status reports the action as
  // still pending or running.
  wait_for_user(*action, host.confirm_wait_seconds(), ctx.stop);
  return {action_status(*action), action->audit_state()};
}

Outcome guarded(const ToolContext& ctx, const ToolSpec& tool, const json& args) {
  // Checked before the summary and the broker, so a role without the permission can neither run
  // the handler nor trouble the user. A token without a role is checked as an empty one.
  if (!tool.permission.empty()) {
    const std::string role = text_of(ctx.token, "role");
    if (!services::has_permission(role, tool.permission)) {
      return {error("forbidden", {{"permission", tool.permission}, {"role", role}}), ""};
    }
  }
  if (tool.kind != ISSUE) return {run_handler(tool.handler, ctx, args), ""};
  return confirmed(ctx, tool, args);
}

}  // namespace

void wait_for_user(const PendingAction& action, double seconds, std::stop_token stop) {
  // When no thread can be held, zero seconds turns the wait into a single look at the state.
  ConfirmationBroker::wait(action, utils::hold_thread_for_wait() ? seconds : 0, stop);
}

json action_status(const PendingAction& action) {
  // Read once, so the branch taken and the state reported agree even if the action moves on
  // meanwhile.
  const std::string state = action.state();
  json base = {{"confirmation_id", action.id}, {"tool", action.tool}, {"state", state}};
  if (state == PENDING) {
    base["ok"] = true;
    base["status"] = "awaiting_user_confirmation";
    base["message"] =
        "The user must approve this in the Quorvanta window. Call get_confirmation_status with "
        "this confirmation_id to get the result. Do not send the same request again.";
    return base;
  }
  if (state == EXECUTING) {
    base["ok"] = true;
    base["status"] = action.auto_approved ? "auto_running" : "approved_running";
    base["message"] = RUNNING_MESSAGE;
    return base;
  }
  json view = action.result();
  if (!view.is_object()) view = json::object();
  // A done action keeps the handler's own verdict: {ok: false, reason: "not_found"} stays a
  // failure although the run completed. In the other end states "ok" is forced to false.
  if (state == DONE && !view.contains("ok")) view["ok"] = true;
  if (state != DONE) view["ok"] = false;
  // Copied last, so the id, tool and state here win over keys of the same name in the handler's
  // result.
  for (const auto& [key, value] : base.items()) view[key] = value;
  return view;
}

json dispatch(const ToolContext& ctx, const std::string& name, const json& given) {
  // Null and empty arguments, even an empty array, become one shared empty object. It is static,
  // so the reference stays valid and nothing is copied.
  const json& args = (given.is_null() || given.empty()) ? empty_object() : given;
  ToolPtr tool;
  try {
    tool = ctx.controller->registry().get(name);
  } catch (const std::exception& e) {
    logger()->error("MCP tool registry failed to load: {}", e.what());
    return with_words(error("exception", {{"error", e.what()}}), ctx.bridge);
  }
  // An unknown name is answered before the audit step, which needs the tool's kind.
  if (!tool) return with_words(error("unknown_tool", {{"tool", name}}), ctx.bridge);
  Outcome outcome;
  try {
    outcome = guarded(ctx, *tool, args);
  } catch (const services::NoActiveIssuer& e) {
    // From an approval summary.
    outcome = {no_issuer_refusal(e), ""};
  } catch (const std::exception& e) {
    logger()->error("MCP tool {} failed: {}", name, e.what());
    outcome = {error("exception", {{"error", e.what()}}), ""};
  }
  // A bare value is wrapped, so [1, 2] becomes {ok: true, result: [1, 2]}; the steps below rely on
  // an object.
  if (!outcome.result.is_object()) outcome.result = {{"ok", true}, {"result", outcome.result}};
  // Shaping comes first, so the hint and the user's words are added afterwards and are not cut by
  // it.
  json shaped = with_words(with_hint(shape(outcome.result)), ctx.bridge);
  std::string reason = text_of(shaped, "reason");
  // A parked call has no reason, so its status is logged instead, for example
  // "awaiting_user_confirmation".
  if (reason.empty()) reason = text_of(shaped, "status");
  // This row records the call; how a parked action ends is recorded separately by the controller's
  // audit_outcome.
  ctx.controller->audit().record({.token = ctx.token,
                                  .tool = name,
                                  .kind = tool->kind,
                                  .args = &args,
                                  .ok = shaped.value("ok", json(false)) == true,
                                  .reason = reason,
                                  .confirmation = outcome.confirmation});
  return shaped;
}

}  // namespace qv::mcp
