// The real `--hub` process: the wire table, its refusals, the transport's limits and the command
// line's exit codes (python3's http.client), and replication between store processes.
#include <gtest/gtest.h>

#include <string>

#include "support/source_paths.h"
#include "support/test_env.h"

namespace qv::hub {
namespace {

class HubWireTest : public qv::testing::IsolatedTest {};

TEST_F(HubWireTest, RealProcessAnswersTheProtocol) {
  const std::string script = qv::testing::source_dir() + "/tests/hub_server/hub_wire_check.py";
  const auto result =
      qv::testing::run_command("/usr/bin/python3 '" + script + "' '" + std::string(QV_PROGRAM) +
                               "' '" + root().string() + "' 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
}

// Stores A and B and head office M in child processes through one hub process, with the hub and
// the stores killed with SIGKILL on the way; the databases are compared once all has settled.
TEST_F(HubWireTest, StoresConvergeThroughKills) {
  const std::string script =
      qv::testing::source_dir() + "/tests/hub_server/hub_replication_check.py";
  const auto result = qv::testing::run_command(
      "/usr/bin/python3 '" + script + "' '" + std::string(QV_PROGRAM) + "' '" +
      std::string(QV_HUB_STORE_DRIVER) + "' '" + root().string() + "' 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
}

// Two stores and a head office, each the real sync client, and raw requests with a store's own
// credentials: users, managers, scopes, the two recoveries, the limits and the deadline.
TEST_F(HubWireTest, StoresTouchOnlyWhatIsTheirs) {
  const std::string script = qv::testing::source_dir() + "/tests/hub_server/hub_trust_check.py";
  const auto result = qv::testing::run_command(
      "/usr/bin/python3 '" + script + "' '" + std::string(QV_PROGRAM) + "' '" +
      std::string(QV_HUB_STORE_DRIVER) + "' '" + root().string() + "' 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
}  // namespace qv::hub
