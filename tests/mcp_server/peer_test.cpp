// The official MCP SDK client drives the running agent server: over the relay of the program
// (`quorvanta --mcp-stdio`) and over Streamable HTTP, with curl for the raw refusals. The
// scripts start the test host themselves; a missing peer is a failure, never a skip.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace qv::mcp {
namespace {

class SdkPeerTest : public qv::testing::IsolatedTest {
 protected:
  void run(const char* script) {
    const std::filesystem::path peer = QV_MCP_PEER_DIR;
    ASSERT_TRUE(std::filesystem::exists(peer / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "the MCP SDK peer is not installed in " << peer << ": run scripts/bootstrap";
    qv::testing::CommandResult result = qv::testing::run_command(
        std::string("QV_MCP_TEST_HOST='") + QV_MCP_TEST_HOST + "' QV_PROGRAM='" + QV_PROGRAM +
        "' QV_WORK_DIR='" + root().string() + "' node '" + (peer / script).string() + "' 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
  }
};

TEST_F(SdkPeerTest, OverTheStdioRelay) { run("sdk_stdio.mjs"); }

TEST_F(SdkPeerTest, OverStreamableHttp) { run("sdk_http.mjs"); }

}  // namespace
}  // namespace qv::mcp
