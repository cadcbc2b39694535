/*
 * Two layers are tested here. choose_base_path is given made-up folders, so each order of
 * preference can be set up under the test root. The functions built on the real base path run
 * against the test process itself, so their expected values are derived from get_base_path() and
 * hold wherever the binary lies.
 */
#include "utils/resource_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

class ResourcePathsTest : public qv::testing::IsolatedTest {
 protected:
  // The folder is made even when unmarked, so a candidate can exist and still be passed over.
  // marker_is_file has no effect unless marked is set.
  fs::path folder(const std::string& name, bool marked, bool marker_is_file = false) {
    fs::path dir = root() / name;
    fs::create_directories(dir);
    if (marked && marker_is_file) qv::testing::write_file(dir / RESOURCE_MARKER, "");
    if (marked && !marker_is_file) fs::create_directories(dir / RESOURCE_MARKER / "icons");
    return dir;
  }
};

TEST_F(ResourcePathsTest, BaseIsTheFirstCandidateHoldingTheMarker) {
  const struct {
    const char* what;
    bool exe, cwd, source;
    // When false, the executable's path is left empty, which moves the last resort from "exe" to
    // "cwd".
    bool exe_known;
    const char* expected;
  } cases[] = {
      {"marker beside the executable wins", true, true, true, true, "exe"},
      {"working folder before the source tree", false, true, true, true, "cwd"},
      {"run from the build folder", false, false, true, true, "source"},
      {"no marker anywhere", false, false, false, true, "exe"},
      {"executable unknown, no marker", false, false, false, false, "cwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // folder() only adds entries. Without this, the marker that the first row puts in case/exe
    // would still be there for the second row, and "exe" would win again instead of "cwd".
    fs::remove_all(root() / "case");
    ResourceLocations locations{
        c.exe_known ? folder("case/exe", c.exe) : fs::path(),
        folder("case/cwd", c.cwd),
        folder("case/source", c.source),
    };
    EXPECT_EQ(choose_base_path(locations), root() / "case" / c.expected);
  }
}

TEST_F(ResourcePathsTest, MarkerMayBeAFile) {
  ResourceLocations locations{folder("exe", false), folder("cwd", true, true), {}};
  EXPECT_EQ(choose_base_path(locations), root() / "cwd");
}

TEST_F(ResourcePathsTest, ResourcePathJoinsAndNormalises) {
  const fs::path base = get_base_path();
  ASSERT_TRUE(base.is_absolute());
  // Joining an absolute path replaces the base, so "/etc/hosts" comes out unchanged. The other
  // rows must lose their trailing, doubled and dot parts, and empty text gives the base with no
  // separator added.
  const struct {
    std::string relative;
    fs::path expected;
  } cases[] = {
      {"web/dist/", base / "web" / "dist"},
      {"web//dist/./index.html", base / "web" / "dist" / "index.html"},
      {"visual_resources/icons/../logo.png", base / "visual_resources" / "logo.png"},
      {"", base},
      {"/etc/hosts", "/etc/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Compared as strings because path equality works by element and would accept a doubled
    // separator.
    EXPECT_EQ(resource_path(c.relative), c.expected.string());
    EXPECT_EQ(get_resource_dir(c.relative), c.expected.string());
  }
}

TEST_F(ResourcePathsTest, ExistsOnlyForPresentEntries) {
  qv::testing::write_file(root() / "present.txt", "x");
  EXPECT_TRUE(resource_exists((root() / "present.txt").string()));
  EXPECT_FALSE(resource_exists("no/such/entry.txt"));
  // Building a path does not depend on the entry being there; only resource_exists looks at the
  // disk.
  EXPECT_FALSE(resource_path("no/such/entry.txt").empty());
}

TEST_F(ResourcePathsTest, BaseDoesNotFollowTheWorkingFolder) {
  const std::string before = get_base_path();
  const fs::path cwd = fs::current_path();
  // The new working folder holds a marker, so it would qualify as a candidate if the search were
  // run again from here.
  fs::current_path(folder("elsewhere", true));
  const std::string after = get_base_path();
  const std::string joined = resource_path("web/dist");
  // The working folder belongs to the whole process, so it is put back before the checks and later
  // tests start where this one did.
  fs::current_path(cwd);
  EXPECT_EQ(after, before);
  EXPECT_EQ(joined, (fs::path(before) / "web" / "dist").string());
}

TEST_F(ResourcePathsTest, DebugInfoDescribesThisProcess) {
  const json info = debug_resource_info();
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // The expected keys are not in alphabetical order, so this also requires a JSON type that keeps
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"is_frozen", "is_self_extracting", "is_compiled",
                                            "executable", "frozen_flag", "unpack_dir", "base_path",
                                            "cwd", "visual_resources_exists", "icons_exists"}));
  EXPECT_EQ(info["is_frozen"], true);
  EXPECT_EQ(info["executable"], fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(info["base_path"], get_base_path());
  EXPECT_EQ(info["cwd"], fs::current_path().string());
  // Compared with resource_exists rather than a fixed value, so it holds whether or not the folder
  // is present beside this binary.
  EXPECT_EQ(info["visual_resources_exists"], resource_exists("visual_resources"));
}

}  // namespace
}  // namespace qv::utils
