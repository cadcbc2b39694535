// A second desktop start on the same data folder, as its own process.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"
#include "utils/single_instance.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class SecondStart : public qv::testing::IsolatedTest {};

TEST_F(SecondStart, PointsToTheRunningInstanceAndEndsWithoutBuildingTheBridge) {
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanta";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built beside the tests";
  auto running = utils::single_instance::InstanceLock::try_lock(data_dir(), 0);
  ASSERT_TRUE(running);
  auto result =
      qv::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY '" + program.string() + "' 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("Quorvanta ya está abierto"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("api.app_api"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace qv::shell
