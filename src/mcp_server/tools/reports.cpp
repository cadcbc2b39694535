// Dashboard, quarterly VAT/IRPF report, P&L and trial balance. Each tool hands its arguments to
// one bridge member and answers what the member answers.
#include <nlohmann/json.hpp>

#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::mcp::tools {
namespace {

// `args` must be a JSON object, since `value` throws on other types. A missing key gives null,
// which some tools forward to let the bridge choose the period.
json arg(const json& args, const char* key) { return args.value(key, json(nullptr)); }

// Year, month and quarter are forwarded as given, null when missing; no current date is filled in
// here.
json get_dashboard_stats(const ToolContext& ctx, const json& args) {
  json stats = ToolBridge::of(ctx).call("get_dashboard_stats", {{"year", arg(args, "year")},
                                                                {"month", arg(args, "month")},
                                                                {"quarter", arg(args, "quarter")}});
  // The dashboard answer has no `ok`: without one a good read would reach the agent as an
  // error reply and be audited as failed.
  if (!stats.is_object() || stats.contains("ok")) return stats;
  json answer = {{"ok", true}};
  // `stats` is known to have no `ok` at this point, so the merge cannot overwrite the true set
  // above.
  answer.update(stats);
  return answer;
}

// Both numbers go through `whole_arg` before the bridge is called. The issuer is not an argument
// of the tool: it is taken from the bridge, so the agent cannot pick another one here.
json get_quarterly_report(const ToolContext& ctx, const json& args) {
  const int64_t year = whole_arg(args, "year");
  const int64_t quarter = whole_arg(args, "quarter");
  const ToolBridge bridge = ToolBridge::of(ctx);
  return bridge.call("get_quarterly_report_data", {{"year", year},
                                                   {"quarter", quarter},
                                                   {"issuer_nif", bridge.active_issuer_nif()},
                                                   {"store_id", ""}});
}

json get_profit_and_loss(const ToolContext& ctx, const json& args) {
  const json year = arg(args, "year");
  return ToolBridge::of(ctx).call(
      "get_profit_and_loss",
      {{"year", utils::truthy(year) ? year : json(utils::now_local().year)},
       {"month", arg(args, "month")},
       {"include_projection", utils::truthy(arg(args, "include_projection"))}});
}

json get_trial_balance(const ToolContext& ctx, const json& args) {
  // Replaces a missing, null or empty argument by the fallback and returns a copy, so the
  // temporary built from "" or 0 may end with the call.
  const auto given = [&args](const char* key, const json& otherwise) {
    const json value = arg(args, key);
    return utils::truthy(value) ? value : otherwise;
  };
  // The fallbacks differ in type: the dates become empty text, while the level becomes the number
  // 0, meaning full detail. A level given as 0 therefore has the same effect as none.
  const json filters = {{"date_from", given("date_from", "")},
                        {"date_to", given("date_to", "")},
                        {"level", given("level", 0)}};
  return ToolBridge::of(ctx).call("get_ledger_trial_balance", {{"filters", filters}});
}

}  // namespace

void register_reports_tools(ToolRegistry& registry) {
  // Shared by the dashboard and the profit and loss, where the year is optional. The quarterly
  // report spells out its own because it requires one. It must precede the table, whose rows copy
  // it while they are built.
  static const json year = integer("Year, default current.", 2000, 2100);
  static const ToolRow rows[] = {
      {.name = "get_dashboard_stats",
       .description = "Sales totals of a month, its year and a quarter (net, VAT, IRPF), plus "
                      "invoices pending at the AEAT.",
       .permission = "dashboard_view",
       .properties = {{"year", year},
                      {"month", integer("Month 1-12, default current.", 1, 12)},
                      {"quarter", integer("Quarter 1-4, default current.", 1, 4)}},
       .handler = get_dashboard_stats},
      {.name = "get_quarterly_report",
       .description = "Quarterly tax report data (modelo 303 VAT, 130/111 IRPF figures, issued "
                      "and received totals) for the active issuer.",
       .permission = "reports_view",
       .properties = {{"year", integer("Year.", 2000, 2100)},
                      {"quarter", integer("Quarter 1-4.", 1, 4)}},
       .required = {"year", "quarter"},
       .handler = get_quarterly_report},
      {.name = "get_profit_and_loss",
       .description = "Income vs spending, profit before/after tax and net VAT for a year (or "
                      "one month).",
       .permission = "finance_view",
       .properties = {{"year", year},
                      {"month", integer("Month 1-12 (optional; whole year if omitted).", 1, 12)},
                      {"include_projection", boolean("Also project the rest of the year.")}},
       .handler = get_profit_and_loss},
      {.name = "get_trial_balance",
       .description = "Accounting trial balance (sumas y saldos) of the ledger between two dates.",
       .permission = "reports_view",
       .properties = {{"date_from", string("From, " + std::string(DATE))},
                      {"date_to", string("To, " + std::string(DATE))},
                      {"level", integer("Account digits level (0 = all detail).", 0, 12)}},
       .handler = get_trial_balance},
  };
  add_rows(registry, rows);
}

}  // namespace qv::mcp::tools
