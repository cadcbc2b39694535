/*
 * Turns tables of tool rows into registry entries and lists the functions that supply them. A
 * register function passes its rows to add_rows(), which wraps their properties with obj().
 */
#include "mcp_server/tools/tool_table.h"

#include "mcp_server/tools/schema.h"

namespace qv::mcp::tools {

// On a duplicate key the later fragment wins, so a tool can put its own "limit" after page() to
// replace the shared one.
json merged(std::initializer_list<json> fragments) {
  json properties = json::object();
  for (const json& fragment : fragments) {
    // items() also walks arrays, keyed by index, so ["a"] would otherwise add a property named
    // "0".
    if (!fragment.is_object()) continue;
    for (const auto& [key, value] : fragment.items()) properties[key] = value;
  }
  return properties;
}

void add_rows(ToolRegistry& registry, std::span<const ToolRow> rows) {
  for (const ToolRow& row : rows) {
    registry.add({.name = row.name,
                  .description = row.description,
                  .input_schema = obj(row.properties, row.required),
                  .handler = row.handler,
                  .kind = row.kind,
                  .permission = row.permission,
                  .summarize = row.summary});
  }
}

std::vector<ToolModule> tool_modules() {
  return {register_company_tools,  register_customers_tools,  register_invoices_tools,
          register_payments_tools, register_products_tools,   register_purchases_tools,
          register_reports_tools,  register_sales_docs_tools, register_status_tools};
}

}  // namespace qv::mcp::tools
