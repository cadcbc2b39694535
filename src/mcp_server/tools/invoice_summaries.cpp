#include "mcp_server/tools/invoice_summaries.h"

#include <nlohmann/json.hpp>

#include "mcp_server/registry.h"
#include "mcp_server/tools/invoice_args.h"
#include "mcp_server/tools/invoice_preview.h"
#include "mcp_server/tools/tool_bridge.h"
#include "utils/json_values.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

constexpr const char* AUTO_RECT_TYPE = "auto (R1, R5 for F2)";

std::string first_text(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json value = utils::field(object, key);
    if (utils::truthy(value))
      return value.is_string() ? value.get<std::string>() : utils::to_str(value);
  }
  return "";
}

json titled(json brief, const char* title) {
  brief["title"] = title;
  return brief;
}

}  // namespace

std::string joined_number(const json& series, const json& number) {
  std::string joined;
  for (const json& part : {series, number}) {
    if (!utils::truthy(part)) continue;
    if (!joined.empty()) joined += "-";
    joined += part.is_string() ? part.get<std::string>() : utils::to_str(part);
  }
  return joined;
}

json invoice_brief(const ToolBridge& bridge, const json& invoice_id) {
  json id = invoice_id;
  if (id.is_number()) {
    // A number beyond 64 bits names no stored invoice.
    std::optional<int64_t> whole = utils::to_int(id);
    if (!whole) return error("not_found");
    id = *whole;
  }
  json detail = bridge.call("get_invoice_detail", {{"invoice_id", id}});
  if (!detail.is_object()) detail = json::object();
  if (detail.value("ok", json(false)) != true) {
    std::string reason = first_text(detail, {"reason", "error"});
    return error(reason.empty() ? "not_found" : reason);
  }
  if (detail.value("mirrored", json(false)) == true) return error("mirrored");
  return {{"ok", true},
          {"invoice",
           {{"id", id.is_number() ? id : json(utils::to_int(id).value_or(0))},
            {"number", joined_number(utils::field(detail, "series"), utils::field(detail, "number"))},
            {"invoice_type", utils::field(detail, "invoice_type")},
            {"issue_date", utils::field(detail, "issue_date")},
            {"customer", utils::field(detail, "recipient_name")},
            {"customer_nif", utils::field(detail, "recipient_nif")},
            {"total", utils::field(detail, "total")},
            {"aeat_status", utils::field(detail, "aeat_status")}}}};
}

json summarize_issue(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json built = build_payload(bridge, args);
  if (built.value("ok", json(false)) != true) return built;
  json summary = preview(bridge, built["payload"]);
  if (summary.value("ok", json(false)) != true) return summary;
  summary["title"] = "issue_invoice";
  return summary;
}

json summarize_rectify(const ToolContext& ctx, const json& args) {
  json brief = invoice_brief(ToolBridge::of(ctx), utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  brief = titled(std::move(brief), "rectify_invoice");
  // The bridge rectifies a simplified invoice with R5 whatever was asked, so that is shown.
  const json type = brief["invoice"]["invoice_type"];
  const bool simplified =
      type.is_string() && utils::upper(utils::strip(type.get<std::string>())) == "F2";
  const std::string asked = utils::upper(text_arg(args, "rect_type"));
  brief["rect_type"] = simplified ? "R5" : asked.empty() ? AUTO_RECT_TYPE : asked;
  return brief;
}

json summarize_annul(const ToolContext& ctx, const json& args) {
  json brief = invoice_brief(ToolBridge::of(ctx), utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  return titled(std::move(brief), "annul_invoice");
}

json summarize_email(const ToolContext& ctx, const json& args) {
  json brief = invoice_brief(ToolBridge::of(ctx), utils::field(args, "invoice_id"));
  if (brief.value("ok", json(false)) != true) return brief;
  brief = titled(std::move(brief), "send_invoice_email");
  brief["to_email"] = utils::field(args, "to_email");
  return brief;
}

json approval_drift(const ToolBridge& bridge, const json& approved, const json& payload) {
  // Told apart before the preview, whose validation of another issuer could refuse first.
  auto nif_of = [](const json& party) {
    const json nif = utils::field(party, "nif");
    return utils::upper(utils::strip(nif.is_string() ? nif.get<std::string>() : ""));
  };
  const json issuer = utils::field(payload, "issuer");
  if (nif_of(issuer) != nif_of(utils::field(approved, "issuer"))) {
    return error("issuer_mismatch", {{"active_issuer_nif", utils::field(issuer, "nif")}});
  }
  const json fresh = preview(bridge, payload);
  if (fresh.value("ok", json(false)) != true) return fresh;
  auto comparable = [](json summary) {
    if (summary.is_object()) {
      summary.erase("title");
      summary.erase("expected_number");
    }
    return summary;
  };
  if (comparable(approved) != comparable(fresh)) {
    return error("changed_since_approval",
                 {{"error",
                   "The invoice is no longer the one the user approved. Preview it again and ask "
                   "for a new approval."}});
  }
  return nullptr;
}

}  // namespace qv::mcp::tools
