// A tools module's table: one row per tool, read into the registry in row order. A row's
// properties are built with the schema builders or taken from a shared fragment; its input
// schema is made from them by `obj`, so the tool list and the argument check read one schema.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/registry.h"
#include "utils/json_fwd.h"

namespace qv::mcp::tools {

struct ToolRow {
  std::string name;
  std::string description;
  std::string kind = READ;
  // The permission key the token's role must hold; empty: open to every token.
  std::string permission;
  // Property schemas in order; null: no arguments.
  json properties;
  std::vector<std::string> required;
  ToolHandler handler;
  // Issue tools only: the approval summary, or an agent error result that refuses the call.
  ToolHandler summary;
};

// The property objects joined in order (a later one's member replaces an earlier one's).
json merged(std::initializer_list<json> fragments);

// Registers the rows' tools, in order.
void add_rows(ToolRegistry& registry, std::span<const ToolRow> rows);

// --- the modules, one per group of tools ---
void register_company_tools(ToolRegistry& registry);
void register_customers_tools(ToolRegistry& registry);
void register_invoices_tools(ToolRegistry& registry);
void register_payments_tools(ToolRegistry& registry);
void register_products_tools(ToolRegistry& registry);
void register_purchases_tools(ToolRegistry& registry);
void register_reports_tools(ToolRegistry& registry);
void register_sales_docs_tools(ToolRegistry& registry);
void register_status_tools(ToolRegistry& registry);

// The modules in the order their tools are listed.
std::vector<ToolModule> tool_modules();

}  // namespace qv::mcp::tools
