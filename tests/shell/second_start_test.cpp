// A second desktop start on the same data folder, as its own process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"
#include "utils/single_instance.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class SecondStart : public qv::testing::IsolatedTest {};

// The running instance holds the lock with this test's runtime folder. A start of the program on
// its data folder, with that runtime folder, without one, with another, through a link to the
// folder or through a bind mount of it (where this user may make one), meets it: it points to it
// and ends without building the bridge. A start on another data folder goes past the guard (and,
// with no display, stops at the window component).
TEST_F(SecondStart, PointsToTheRunningInstanceAndEndsWithoutBuildingTheBridge) {
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanta";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built beside the tests";
  fs::create_directories(data_dir());
  fs::create_directory_symlink(data_dir(), root() / "data-link");
  const fs::path other_runtime = root() / "other-runtime";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto running = utils::single_instance::InstanceLock::try_lock(data_dir(), 0);
  ASSERT_TRUE(running);

  // The bind mount is seen by the started program alone, in a mount namespace of its own.
  const fs::path bound = root() / "data-bound";
  fs::create_directories(bound);
  const bool can_bind =
      qv::testing::run_command("unshare -m --propagation private true").status == 0;
  const std::string in_bind_mount =
      "unshare -m --propagation private sh -c 'mount --bind \"$1\" \"$2\" && shift 2 && exec "
      "\"$@\"' sh '" +
      data_dir().string() + "' '" + bound.string() + "' ";
  const struct {
    const char* name;
    std::string env;
    bool meets;
    bool bind = false;
  } cases[] = {
      {"the same runtime folder", "", true},
      {"without XDG_RUNTIME_DIR", "-u XDG_RUNTIME_DIR", true},
      {"with another runtime folder", "XDG_RUNTIME_DIR='" + other_runtime.string() + "'", true},
      {"through a link to the data folder",
       "-u XDG_RUNTIME_DIR QUORVANTA_DATA_DIR='" + (root() / "data-link").string() + "'", true},
      {"through a bind mount of the data folder",
       "-u XDG_RUNTIME_DIR QUORVANTA_DATA_DIR='" + bound.string() + "'", true, true},
      {"on another data folder", "QUORVANTA_DATA_DIR='" + (root() / "other-data").string() + "'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bind && !can_bind) continue;
    auto result = qv::testing::run_command((c.bind ? in_bind_mount : "") +
                                           "env -u DISPLAY -u WAYLAND_DISPLAY " + c.env + " '" +
                                           program.string() + "' 2>&1");
    const bool pointed = result.output.find("Quorvanta ya está abierto") != std::string::npos;
    EXPECT_EQ(pointed, c.meets) << result.output;
    if (c.meets) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(result.output.find("api.app_api"), std::string::npos) << result.output;
    } else {
      EXPECT_NE(result.status, 0) << result.output;
    }
  }
}

}  // namespace
}  // namespace qv::shell
