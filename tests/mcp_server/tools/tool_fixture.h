// The agent tools of a test over the real bridge: a bridge in the test's own data folder (see
// api::Bridge), an agent server host whose registry holds the program's tool modules, and
// tokens of each role. `run` goes through the one dispatcher, as an agent's call does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "mcp_server/fake_tool_host.h"
#include "mcp_server/registry.h"
#include "mcp_server/tools/tool_table.h"

namespace qv::mcp::tools::testing {

class ToolTest : public api::Bridge {
 protected:
  void SetUp() override {
    api::Bridge::SetUp();
    tools = std::make_unique<mcp::testing::FakeToolHost>((root() / "mcp_audit.db").string(),
                                                         tool_modules());
  }
  void TearDown() override {
    tools.reset();
    api::Bridge::TearDown();
  }
  // The token record of an agent of `role`.
  static json token(const std::string& role = "manager", const std::string& id = "t1") {
    return {{"id", id}, {"label", role + " agent"}, {"role", role}};
  }
  json run(const std::string& tool, const json& args = json::object(),
           const json& caller = token()) {
    ToolContext ctx{.bridge = api.get(), .token = caller, .controller = tools.get()};
    return dispatch(ctx, tool, args);
  }

  std::unique_ptr<mcp::testing::FakeToolHost> tools;
};

}  // namespace qv::mcp::tools::testing
