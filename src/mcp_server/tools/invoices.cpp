#include "mcp_server/tools/tool_table.h"

namespace qv::mcp::tools {

void register_invoices_tools(ToolRegistry& registry) { add_rows(registry, {}); }

}  // namespace qv::mcp::tools
