/*
 * Checks where the program keeps its data and which folders it makes on the way. A non-empty
 * QUORVANTA_DATA_DIR wins, then an absolute XDG_DATA_HOME, then the home folder; get_app_data_dir
 * creates the first of these but leaves an XDG folder unmade. get_data_subdir builds on that
 * choice and creates its folders on use.
 */
#include "config/app_data.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file
  // type.
  return info.st_mode & 07777;
}

class AppDataTest : public testing::IsolatedTest {};

TEST_F(AppDataTest, DataDirFromEnvironmentIsCreatedWithParents) {
  fs::path wanted = root() / "demo" / "nested" / "data";
  testing::ScopedEnv data("QUORVANTA_DATA_DIR", wanted.c_str());
  EXPECT_EQ(get_app_data_dir(), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(mode_of(wanted), 0700u);
  // A parent made on the way is private to the user as well, not only the last folder.
  EXPECT_EQ(mode_of(root() / "demo"), 0700u);
}

TEST_F(AppDataTest, FolderChoiceWithoutDataDir) {
  // With HOME unset or empty the home folder comes from the password database, so the expected
  // path depends on the account that runs the test.
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_data = fs::path(account->pw_dir) / ".local" / "share" / "Quorvanta";
  const fs::path home = root() / "home-u";
  // The folder has to exist, because a missing home is refused.
  fs::create_directories(home);
  struct Case {
    const char* name;
    const char* data_dir;  // null: unset
    const char* xdg_data;
    const char* home;
    fs::path expected;
  };
  const Case cases[] = {
      {"empty data dir counts as unset", "", "/srv/xdg", home.c_str(), "/srv/xdg/Quorvanta"},
      {"xdg data home", nullptr, "/srv/xdg", home.c_str(), "/srv/xdg/Quorvanta"},
      {"relative xdg ignored", nullptr, "rel/xdg", home.c_str(), home / ".local/share/Quorvanta"},
      {"empty xdg", nullptr, "", home.c_str(), home / ".local/share/Quorvanta"},
      {"no HOME: the account's home by the same rule", nullptr, nullptr, nullptr, account_data},
      {"empty home", nullptr, nullptr, "", account_data},
  };
  for (const Case& c : cases) {
    // A null value leaves the variable unset. All three variables are given in each pass, so no
    // case depends on the one before it.
    testing::ScopedEnv data("QUORVANTA_DATA_DIR", c.data_dir);
    testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data);
    testing::ScopedEnv home_env("HOME", c.home);
    EXPECT_EQ(get_app_data_dir(), c.expected) << c.name;
  }
}

// A home folder that does not exist is never made by the program: the data folder is refused
// and nothing is created.
TEST_F(AppDataTest, AHomeThatDoesNotExistIsRefused) {
  const fs::path missing = root() / "gone" / "home";
  testing::ScopedEnv data("QUORVANTA_DATA_DIR", nullptr);
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv home("HOME", missing.c_str());
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked for the missing
  // path.
  try {
    get_app_data_dir();
    ADD_FAILURE() << "no error for a missing home";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(get_data_subdir(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(root() / "gone"));
}

TEST_F(AppDataTest, PerUserFolderIsNotCreatedByTheCall) {
  testing::ScopedEnv data("QUORVANTA_DATA_DIR", nullptr);
  testing::ScopedEnv xdg("XDG_DATA_HOME", (root() / "xdg-data").c_str());
  EXPECT_EQ(get_app_data_dir(), root() / "xdg-data" / "Quorvanta");
  EXPECT_FALSE(fs::exists(root() / "xdg-data"));
}

TEST_F(AppDataTest, DataDirThatCannotBeCreatedFails) {
  // A regular file in place of a parent folder makes creation fail whatever the user's
  // permissions, even for root.
  testing::write_file(root() / "blocker", "x");
  testing::ScopedEnv data("QUORVANTA_DATA_DIR", (root() / "blocker" / "data").c_str());
  EXPECT_THROW(get_app_data_dir(), fs::filesystem_error);
  EXPECT_THROW(get_data_subdir("reports"), fs::filesystem_error);
}

TEST_F(AppDataTest, DataSubdirsAreCreatedOnUse) {
  EXPECT_EQ(get_data_subdir(), (data_dir() / "data").string());
  EXPECT_EQ(get_data_subdir(""), (data_dir() / "data").string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "data"));
  EXPECT_EQ(mode_of(data_dir() / "data"), 0700u);

  EXPECT_EQ(get_data_subdir("reports"), (data_dir() / "data" / "reports").string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "data" / "reports"));
}

TEST_F(AppDataTest, SubdirThatCannotBeCreatedStillGivesItsPath) {
  // The parent is made first, so only the last step is blocked. That failure is not reported: the
  // path comes back although it names a file, whereas a failure of the base folder throws.
  fs::create_directories(data_dir() / "data");
  testing::write_file(data_dir() / "data" / "reports", "a file in the way");
  EXPECT_EQ(get_data_subdir("reports"), (data_dir() / "data" / "reports").string());
}

// MSIX is a Windows package format; outside such a package the family name is empty.
TEST_F(AppDataTest, NoPackageIdentity) { EXPECT_EQ(get_msix_package_family_name(), ""); }

}  // namespace
}  // namespace qv::config
