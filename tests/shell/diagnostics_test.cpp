// The start-up trail in a temporary folder other users share: what another user placed under
// the trail's fixed names never blocks the start and never receives our lines.
#include "shell/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_env.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// Another account's uid, for files "another user" made; only root can give them away.
constexpr uid_t OTHER_UID = 65534;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class Diagnostics : public qv::testing::IsolatedTest {
 protected:
  fs::path shared() const { return trail_folder(); }
  fs::path per_user(std::string_view name) const {
    const fs::path file(name);
    return shared() /
           (file.stem().string() + "-" + std::to_string(::geteuid()) + file.extension().string());
  }
  fs::path runtime() const { return root() / "xdg-runtime"; }

  // A file of another user at `path`, writable by everyone; false when it cannot be given away.
  static bool foreign_file(const fs::path& path) {
    qv::testing::write_file(path, "");
    return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), OTHER_UID, OTHER_UID) == 0;
  }
  static void fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path; }

  // The line went to `path` alone, which is ours and private.
  void expect_trail_in(const fs::path& path, const std::string& line) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_NE(qv::testing::read_file(path).find(line), std::string::npos) << path;
    const struct stat info = stat_of(path);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
  }
};

TEST_F(Diagnostics, WhatStandsUnderTheFixedNameDecidesWhereTheLinesGo) {
  const fs::path fixed = shared() / DIAG_LOG_NAME;
  const fs::path elsewhere = root() / "elsewhere.txt";
  const struct {
    const char* what;
    std::function<bool()> place;  // false when the case cannot be made here
    fs::path expected;
  } cases[] = {
      {"nothing", [] { return true; }, fixed},
      {"a file of ours open to all",
       [&] {
         qv::testing::write_file(fixed, "earlier\n");
         return ::chmod(fixed.c_str(), 0666) == 0;
       },
       fixed},
      {"a FIFO",
       [&] {
         fifo(fixed);
         return true;
       },
       per_user(DIAG_LOG_NAME)},
      {"another user's file open to all", [&] { return foreign_file(fixed); },
       per_user(DIAG_LOG_NAME)},
      {"a link to another file",
       [&] {
         qv::testing::write_file(elsewhere, "");
         fs::create_symlink(elsewhere, fixed);
         return true;
       },
       per_user(DIAG_LOG_NAME)},
      {"FIFOs under both names",
       [&] {
         fifo(fixed);
         fifo(per_user(DIAG_LOG_NAME));
         return true;
       },
       runtime() / DIAG_LOG_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& path : {fixed, per_user(DIAG_LOG_NAME), runtime() / DIAG_LOG_NAME}) {
      fs::remove(path);
    }
    fs::remove(elsewhere);
    if (!c.place()) continue;  // only root can give a file away
    const bool passed_over = c.expected != fixed;
    struct stat placed {};
    if (passed_over) placed = stat_of(fixed);
    const std::string line = std::string("line for ") + c.what;
    diag(line);
    expect_trail_in(c.expected, line);
    if (passed_over) {
      const struct stat after = stat_of(fixed);
      EXPECT_EQ(after.st_mode, placed.st_mode);
      EXPECT_EQ(after.st_uid, placed.st_uid);
      EXPECT_EQ(after.st_size, placed.st_size);
    }
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(qv::testing::read_file(elsewhere), "");
    }
  }
}

TEST_F(Diagnostics, StartUpCompletesBesideAFifoAndAForeignLogFile) {
  fifo(shared() / DIAG_LOG_NAME);
  if (!foreign_file(shared() / LOG_FILE_NAME)) GTEST_SKIP() << "needs root to give a file away";
  start_trail({"qv", "--dev"});
  entry_logger()->info("trail check");
  expect_trail_in(per_user(DIAG_LOG_NAME), "Quorvanta Divuvaz starting");
  expect_trail_in(per_user(LOG_FILE_NAME), "__main__ - INFO - trail check");
  EXPECT_EQ(stat_of(shared() / LOG_FILE_NAME).st_size, 0);
  EXPECT_EQ(stat_of(shared() / LOG_FILE_NAME).st_mode & 07777, 0666u);
}

// The trail is kept in the logs of the instance's data folder, the user's one when none is
// given; only where no data folder can be made does it go to $TEMP.
TEST_F(Diagnostics, TheTrailStaysInTheInstancesDataFolder) {
  const fs::path temp = std::getenv("TEMP");
  start_trail({"qv"});
  entry_logger()->info("trail check");
  expect_trail_in(data_dir() / "logs" / DIAG_LOG_NAME, "Quorvanta Divuvaz starting");
  expect_trail_in(data_dir() / "logs" / LOG_FILE_NAME, "__main__ - INFO - trail check");
  EXPECT_FALSE(fs::exists(temp / DIAG_LOG_NAME));
  EXPECT_FALSE(fs::exists(temp / LOG_FILE_NAME));

  const qv::testing::ScopedEnv no_data_folder("QUORVANTA_DATA_DIR", nullptr);
  const qv::testing::ScopedEnv user_data("XDG_DATA_HOME", (root() / "share").c_str());
  diag("in the user's data folder");
  expect_trail_in(root() / "share" / "Quorvanta" / "logs" / DIAG_LOG_NAME,
                  "in the user's data folder");

  qv::testing::write_file(root() / "not-a-folder", "");
  const qv::testing::ScopedEnv no_folder("XDG_DATA_HOME", (root() / "not-a-folder").c_str());
  diag("without a data folder");
  expect_trail_in(temp / DIAG_LOG_NAME, "without a data folder");
}

}  // namespace
}  // namespace qv::shell
