// Purchases tools: the recorded spendings and the saved suppliers, read only.
#include <nlohmann/json.hpp>

#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// The newest spendings a listing reads; the search, the counts and the total cover these.
constexpr int SPENDINGS_READ = 2000;

// `args` must be a JSON object, since `value` throws on other types; a missing key gives null.
json arg(const json& args, const char* key) { return args.value(key, json(nullptr)); }

// The argument, or "" when it is missing, null, empty, false or zero.
json given_text(const json& args, const char* key) {
  json value = arg(args, key);
  return utils::truthy(value) ? value : json("");
}

// An answer without `ok` counts as failed.
bool succeeded(const json& answer) { return answer.is_object() && answer.value("ok", false); }

// Narrows in three steps: the bridge applies the dates, supplier and status, then the rows of
// other issuers are dropped, then the text query is matched. Paging comes last, on what is left.
json list_spendings(const ToolContext& ctx, const json& args) {
  json filters = json::object();
  for (const char* key : {"date_from", "date_to", "supplier_nif", "status"}) {
    filters[key] = given_text(args, key);
  }
  // The limit applies to what the bridge reads, before the issuer and text filters here. If 500 of
  // 2000 rows read belong to another issuer, 1500 remain to be searched and summed.
  filters["limit"] = SPENDINGS_READ;
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json spendings = bridge.call("get_spendings", {{"filters", filters}});
  if (!succeeded(spendings)) return spendings;
  // The active issuer's spendings, and those booked to no issuer, as the store counts them.
  const std::string issuer = utils::upper(utils::strip(bridge.active_issuer_nif()));
  json own = json::array();
  for (const json& row : ok_rows(spendings)) {
    // A null or missing owner becomes "" and so counts as booked to no issuer. Case and outer
    // spaces do not matter: " b123 " equals "B123". When there is no active issuer, only the
    // unowned rows are kept.
    const std::string owner =
        utils::upper(utils::strip(utils::to_str(given_text(row, "issuer_nif"))));
    if (owner.empty() || owner == issuer) own.push_back(row);
  }
  const json kept = text_filter(own, arg(args, "query"),
                                {"supplier_name", "supplier_nif", "invoice_number", "concept"});
  // The sum runs over `kept`, not over the page, so it is the same on every page of one search.
  json page = paginate(kept, args);
  page["amount_total"] = amount_sum(kept, "total");
  return page;
}

json list_suppliers(const ToolContext& ctx, const json& args) {
  // The bridge does the searching here, unlike in list_spendings. `include_inactive` is sent as a
  // plain boolean, false when not given.
  const json suppliers = ToolBridge::of(ctx).call(
      "list_suppliers", {{"include_inactive", utils::truthy(arg(args, "include_inactive"))},
                         {"query", given_text(args, "query")}});
  if (!succeeded(suppliers)) return suppliers;
  return paginate(ok_rows(suppliers), args);
}

}  // namespace

void register_purchases_tools(ToolRegistry& registry) {
  // Each property must match a key its handler reads, since the handlers build their bridge
  // arguments key by key and drop the rest.
  static const ToolRow rows[] = {
      {.name = "list_spendings",
       .description = "Recorded spendings / received invoices (gastos), newest first; "
                      "amount_total sums the totals of every match.",
       .permission = "finance_view",
       .properties = merged({{{"date_from", string("From date, " + std::string(DATE))},
                              {"date_to", string("To date, " + std::string(DATE))},
                              {"supplier_nif", string("Only this supplier NIF.")},
                              {"status", string("Optional status filter.")},
                              {"query", string("Text in supplier name, number or concept.")}},
                             page()}),
       .handler = list_spendings},
      {.name = "list_suppliers",
       .description = "Saved suppliers (proveedores).",
       .permission = "finance_view",
       .properties = merged({{{"query", string("Text in name or NIF.")},
                              {"include_inactive", boolean("Include inactive suppliers.")}},
                             page()}),
       .handler = list_suppliers},
  };
  add_rows(registry, rows);
}

}  // namespace qv::mcp::tools
