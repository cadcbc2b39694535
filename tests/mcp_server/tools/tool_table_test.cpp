// The program's tool table as the official SDK client sees it over `quorvanta --mcp-stdio`:
// the listing against the modules' fixture files, the argument check against
// python3-jsonschema, the approvals of the invoice acts, previews against what is issued, saves
// by id, the card of every issuing act against the invoice it stores, and random sequences of
// the agent's writes on both issuers' rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "services/mail/smtp_stand_in.h"
#include "support/source_paths.h"
#include "support/test_env.h"

namespace qv::mcp::tools {
namespace {

namespace fs = std::filesystem;

class ToolTableTest : public qv::testing::IsolatedTest {
 protected:
  void run(const std::string& mode, const std::map<std::string, std::string>& env = {}) {
    const fs::path peer = QV_MCP_PEER_DIR;
    ASSERT_TRUE(fs::exists(peer / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "the MCP SDK peer is not installed in " << peer << ": run scripts/bootstrap";
    const fs::path here =
        fs::path(qv::testing::fixture_dir()).parent_path() / "mcp_server" / "tools";
    std::string command = std::string("QV_MCP_TEST_HOST='") + QV_MCP_TEST_HOST + "' QV_PROGRAM='" +
                          QV_PROGRAM + "' QV_WORK_DIR='" + root().string() +
                          "' QV_TOOL_FIXTURES='" + (here / "fixtures").string() +
                          "' QV_SCHEMA_CASES='" + (here / "schema_cases.py").string() + "'";
    for (const auto& [name, value] : env) command += " " + name + "='" + value + "'";
    command += " node '" + (peer / "tool_table.mjs").string() + "' " + mode + " 2>&1";
    qv::testing::CommandResult result = qv::testing::run_command(command);
    EXPECT_EQ(result.status, 0) << result.output;
  }
};

TEST_F(ToolTableTest, TheListingIsTheModulesTablesForEachRole) { run("listing"); }

TEST_F(ToolTableTest, TheServerJudgesArgumentsAsJsonschemaDoes) { run("arguments"); }

TEST_F(ToolTableTest, InvoiceActsRunOnceAfterTheUsersApproval) {
  using services::smtp_testing::parse_with_python;
  services::smtp_testing::SmtpStandIn smtp("starttls");
  ASSERT_GT(smtp.port(), 0);
  run("confirm", {{"QV_SMTP_PORT", std::to_string(smtp.port())},
                  {"QV_SMTP_CA", services::smtp_testing::pki().ca.string()}});
  ASSERT_EQ(smtp.received(), 1);
  fs::path eml;
  for (const auto& entry : fs::directory_iterator(smtp.spool())) {
    if (entry.path().extension() == ".eml") eml = entry.path();
  }
  const json message = parse_with_python(eml);
  EXPECT_EQ(message["to"], "cliente@example.com");
  bool pdf = false;
  for (const json& part : message["parts"]) pdf = pdf || part["type"] == "application/pdf";
  EXPECT_TRUE(pdf) << message.dump();
}

TEST_F(ToolTableTest, PreviewsEqualTheIssuedInvoicesAndTodayIsLocal) { run("money"); }

TEST_F(ToolTableTest, ApprovalsShowWhatTheyApproveAndBatchesAreMetered) { run("trust"); }

TEST_F(ToolTableTest, SavesByIdUpdateTheStoredDocumentInPlace) { run("saves"); }

TEST_F(ToolTableTest, EveryIssuingActStoresTheInvoiceItsCardShowed) { run("acts"); }

TEST_F(ToolTableTest, RandomWritesOfTheAgentStoreOnlyTheActingIssuersRows) { run("scope"); }

}  // namespace
}  // namespace qv::mcp::tools
