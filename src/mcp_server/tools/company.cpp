// Company context tools: whom the program invoices as, and under which rules.
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp_server/settings.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "services/issuing/current_issuer_provider.h"
#include "utils/datetime.h"
#include "utils/json_values.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::mcp::tools {
namespace {

// The members of the active issuer's profile an agent is shown, in this order.
constexpr std::array<std::string_view, 12> ISSUER_KEYS = {
    "name",         "nif",   "address", "postal_code",   "town",      "province",
    "country_code", "email", "phone",   "activity_type", "irpf_rate", "default_clave_regimen"};

// Built on the first call and returned by reference afterwards. The context answer takes a copy,
// so changes to one answer do not reach the shared value.
const json& conventions() {
  static const json value = {{"prices", "net, VAT excluded"},
                             {"dates", "YYYY-MM-DD"},
                             {"invoice_types",
                              {{"F1", "standard"},
                               {"F2", "simplified ticket"},
                               {"F3", "replaces F2"},
                               {"R1-R5", "corrective (rectificativa)"}}}};
  return value;
}

// Members that are null or empty text are left out, so an agent sees no blank fields. The test is
// on those two values alone: an irpf_rate of 0 is neither and stays in the view.
json issuer_view(const json& profile) {
  json view = json::object();
  for (std::string_view key : ISSUER_KEYS) {
    // A string_view gives no guarantee of a closing NUL, so the key goes through a std::string.
    // That temporary lives until the end of the statement, which covers the call that reads its
    // c_str().
    const json value = utils::field(profile, std::string(key).c_str());
    if (value.is_null() || value == "") continue;
    view[std::string(key)] = value;
  }
  return view;
}

// Gathers several bridge answers into one object. A missing active issuer stops it by exception;
// after that, an answer that lacks something leaves a blank or absent member, and the rest of the
// context is still returned.
json get_company_context(const ToolContext& ctx, const json&) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  // Without an active issuer the context is refused, as every call scoped by it is.
  bridge.active_issuer_nif();
  const json profile_answer = utils::object_or_empty(bridge.call("get_issuer_profile"));
  const json profile = utils::object_or_empty(utils::field(profile_answer, "profile"));
  // issuer_configured compares with the JSON boolean true, so a missing member or a number 1 gives
  // false. The role and label come from the token of this call, not from the issuer.
  json answer = {
      {"ok", true},
      {"today", utils::format_iso_date(utils::date_of(utils::now_local()))},
      {"issuer_configured", utils::field(profile_answer, "configured") == true},
      {"issuer", issuer_view(profile)},
      {"agent_token",
       {{"label", utils::field(ctx.token, "label")}, {"role", utils::field(ctx.token, "role")}}},
      {"approval_mode", ctx.controller->settings().approval_mode()},
      {"currency", "EUR"},
      {"conventions", conventions()}};

  const json mode = utils::field(bridge.call("get_verifactu_mode"), "mode");
  answer["verifactu_mode"] = utils::text_or_empty(mode);

  const json series = utils::object_or_empty(bridge.call("get_invoice_series"));
  answer["series"] = {{"in_use", utils::list_or_empty(utils::field(series, "series"))},
                      {"default", utils::field(series, "default")}};

  // The profile read above supplies the NIF, so the number asked for belongs to the same issuer
  // that the answer describes.
  const json next =
      bridge.call("get_next_invoice_number",
                  {{"invoice_type", "F1"},
                   {"year", 0},
                   {"series", ""},
                   {"issuer_nif", utils::text_or_empty(utils::field(profile, "nif"))}});
  // Without an ok answer the member is left out altogether, so its absence means the number is not
  // known. With series "A" and number 12 it reads "A-12".
  if (utils::field(next, "ok") == true) {
    answer["next_f1_number"] = utils::to_str(utils::field(next, "series")) + "-" +
                               utils::to_str(utils::field(next, "number"));
  }
  return answer;
}

// Returns the bridge's own answer with one member added, active_issuer_nif, which is empty text
// when no issuer is active.
json list_issuers(const ToolContext& ctx, const json&) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  json answer = utils::object_or_empty(bridge.call("get_issuer_options"));
  // The way out of having no active issuer: the issuers to choose from still list.
  try {
    answer["active_issuer_nif"] = bridge.active_issuer_nif();
  } catch (const services::NoActiveIssuer& e) {
    // An unreadable cause is thrown on unchanged. Empty text therefore stands for the other
    // causes, and an agent is not told that no issuer is active when that could not be determined.
    if (e.cause() == services::NoActiveIssuer::Cause::unreadable) throw;
    answer["active_issuer_nif"] = "";
  }
  return answer;
}

}  // namespace

// Both tools are READ and need dashboard_view. The rows are static, so references to them remain
// valid after this function returns. The array size must follow the number of rows: a larger size
// would hand default-initialised rows to add_rows.
void register_company_tools(ToolRegistry& registry) {
  static const std::array<ToolRow, 2> ROWS = {{
      {.name = "get_company_context",
       .description = "Start here. The active issuer (company invoicing), VERI*FACTU mode, "
                      "invoice series in use, next F1 number, today's date and your token's role.",
       .kind = READ,
       .permission = "dashboard_view",
       .handler = get_company_context},
      {.name = "list_issuers",
       .description = "Issuers (companies) registered in this Quorvanta. Tools always act on the "
                      "active one; switching is done by the user in the app.",
       .kind = READ,
       .permission = "dashboard_view",
       .handler = list_issuers},
  }};
  add_rows(registry, ROWS);
}

}  // namespace qv::mcp::tools
