/*
 * Checks that files and folders are opened only when they lie inside a given root, and that a
 * refusal launches nothing. Most tests pass a launcher that records the URIs it receives in the
 * fixture's launched list, so no desktop program starts and the list shows both what was launched
 * and in which order. The last test leaves the launcher out and follows a real launch through a
 * private desktop database to a script that writes down its argument.
 */
#include "utils/os_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

using qv::testing::ScopedEnv;

// Does no percent-encoding, so it suits only paths whose characters need none in a URI.
std::string uri_of(const fs::path& path) { return "file://" + path.string(); }

class OsHelpersTest : public qv::testing::IsolatedTest {
 protected:
  // The base SetUp comes first, before anything is made under its folders. The outside folder
  // holds a file that exists, so a refusal to open it cannot be put down to a missing file.
  void SetUp() override {
    IsolatedTest::SetUp();
    fs::create_directories(allowed() / "invoices");
    qv::testing::write_file(allowed() / "invoices" / "F-1.pdf", "%PDF");
    fs::create_directories(root() / "outside");
    qv::testing::write_file(root() / "outside" / "secret.txt", "x");
  }
  fs::path allowed() const { return data_dir() / "data"; }
  // Notes the URI before answering, so a launch answered with false is still recorded. The lambda
  // keeps a pointer to the fixture and must not outlive the test.
  UriLauncher recorder(bool accept = true) {
    return [this, accept](const std::string& uri) {
      launched.push_back(uri);
      return accept;
    };
  }
  std::vector<std::string> launched;
};

TEST_F(OsHelpersTest, OpensFilesAndFoldersInsideTheRoot) {
  EXPECT_TRUE(open_file((allowed() / "invoices/F-1.pdf").string(), allowed(), recorder()));
  EXPECT_TRUE(open_folder((allowed() / "invoices").string(), allowed(), recorder()));
  EXPECT_TRUE(open_folder(allowed().string() + "/", allowed(), recorder()));
  EXPECT_TRUE(reveal_path((allowed() / "invoices/F-1.pdf").string(), allowed(), recorder()));
  // Revealing a file launches the folder that holds it, which is why the invoices folder appears
  // twice, and the slash at the end of the root is gone from its URI.
  EXPECT_EQ(launched, (std::vector<std::string>{uri_of(allowed() / "invoices/F-1.pdf"),
                                                uri_of(allowed() / "invoices"), uri_of(allowed()),
                                                uri_of(allowed() / "invoices")}));
}

TEST_F(OsHelpersTest, OpenFolderCreatesAMissingFolder) {
  // Two levels are missing here, reports and 2025, so the parents must be created as well.
  const fs::path reports = allowed() / "reports" / "2025";
  EXPECT_TRUE(open_folder(reports.string(), allowed(), recorder()));
  EXPECT_TRUE(fs::is_directory(reports));
  EXPECT_EQ(launched, std::vector<std::string>{uri_of(reports)});
}

TEST_F(OsHelpersTest, RefusesWithoutLaunching) {
  // The path through this link reads as if it were inside the root; only resolving the link shows
  // that it leads outside.
  fs::create_symlink(root() / "outside", allowed() / "escape");
  const std::string inside = (allowed() / "invoices/F-1.pdf").string();
  const struct {
    const char* what;
    // The three functions share one signature, so each row can name the one it tests. The sibling
    // row guards against comparing paths as plain text: data-other begins with data, yet is not
    // inside it.
    bool (*open)(const std::string&, const fs::path&, const UriLauncher&);
    std::string path;
    fs::path root;
  } cases[] = {
      {"empty file path", open_file, "", allowed()},
      {"empty folder path", open_folder, "", allowed()},
      {"missing file", open_file, (allowed() / "invoices/none.pdf").string(), allowed()},
      {"missing entry to reveal", reveal_path, (allowed() / "none").string(), allowed()},
      {"file outside", open_file, (root() / "outside/secret.txt").string(), allowed()},
      {"climbing out with ..", open_file, (allowed() / "../../outside/secret.txt").string(),
       allowed()},
      {"folder outside", open_folder, (root() / "outside").string(), allowed()},
      {"sibling sharing the prefix", open_folder, allowed().string() + "-other", allowed()},
      {"symbolic link out", open_file, (allowed() / "escape/secret.txt").string(), allowed()},
      {"reveal outside", reveal_path, (root() / "outside/secret.txt").string(), allowed()},
      {"no root given", open_file, inside, fs::path()},
      {"existing file as a folder", open_folder, inside, allowed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.open(c.path, c.root, recorder()));
  }
  // The list is shared by all the rows, so one check after the loop covers every refusal.
  EXPECT_EQ(launched, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(allowed().string() + "-other")) << "a refused folder is not created";
}

TEST_F(OsHelpersTest, LauncherRefusalAnswersFalse) {
  EXPECT_FALSE(open_file((allowed() / "invoices/F-1.pdf").string(), allowed(), recorder(false)));
  // The single entry shows that false came from the launcher's answer and not from an earlier
  // refusal of the path.
  EXPECT_EQ(launched.size(), 1u);
}

// The default launcher goes through GIO's desktop database: a private one here, whose handler
// for folders records the path it was given.
TEST_F(OsHelpersTest, DefaultLauncherStartsTheDesktopHandlerWithoutAShell) {
  const fs::path share = root() / "share";
  const fs::path marker = root() / "handler-got";
  fs::create_directories(share / "applications");
  // The script writes to a .tmp name and then renames it, so once the marker exists its content is
  // complete and the wait below cannot read half a path.
  qv::testing::write_file(root() / "handler.sh",
                          "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + ".tmp'\nmv '" +
                              marker.string() + ".tmp' '" + marker.string() + "'\n");
  fs::permissions(root() / "handler.sh", fs::perms::owner_all);
  qv::testing::write_file(share / "applications" / "qv-test-folder.desktop",
                          "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" +
                              (root() / "handler.sh").string() +
                              " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
  qv::testing::write_file(share / "applications" / "mimeapps.list",
                          "[Default Applications]\ninode/directory=qv-test-folder.desktop\n");
  // Both variables point at the private folder, so the lookup finds this handler instead of the
  // ones installed for the user or the system.
  ScopedEnv data_home("XDG_DATA_HOME", share.c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", share.c_str());

  // Shell syntax in the name stays part of the name.
  const fs::path folder = allowed() / "a b;$(touch pwned)";
  ASSERT_TRUE(open_folder(folder.string(), allowed()));
  // The handler runs as a separate process and may finish after open_folder returns, so the test
  // polls for its marker for up to 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker)) << "the desktop handler was not started";
  // The script prints its first argument with no newline added, so equality means the whole name,
  // space and semicolon included, arrived as one argument.
  EXPECT_EQ(qv::testing::read_file(marker), folder.string());
  EXPECT_FALSE(fs::exists(allowed() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace
}  // namespace qv::utils
