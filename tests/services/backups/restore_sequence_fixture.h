// A store with a backup service on it, as the restore's sequence tests start from: its data
// folder, the backup work folder and what a restore left there; and a forked child that starts
// its work when told to.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/store/storage_test_support.h"
#include "support/test_env.h"
#include "utils/atomic_file.h"
#include "utils/sqlite_db.h"

namespace qv::services::testing {

// A forked child that starts its work when told to, so that it inherits no hold the parent
// takes afterwards (a thread's holds of the write gate and the chain lock are its own).
class Child {
 public:
  explicit Child(const std::function<void()>& work) {
    int go[2];
    int alive[2];
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(alive), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(alive[0]);
      char byte;
      (void)!::read(go[0], &byte, 1);
      int status = 0;
      try {
        work();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        status = 1;
      }
      ::_exit(status);
    }
    ::close(go[0]);
    ::close(alive[1]);
    go_ = go[1];
    alive_ = alive[0];
  }
  ~Child() { reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void go() {
    (void)!::write(go_, "x", 1);
    ::close(go_);
    go_ = -1;
  }
  // Whether it still runs: its end, however it comes, hangs up the pipe only it writes.
  bool running() const {
    pollfd hangup{alive_, POLLIN, 0};
    return ::poll(&hangup, 1, 0) == 0;
  }
  // Waits for its end; whether it ended well.
  bool reap() {
    if (pid_ <= 0) return ended_well_;
    if (go_ >= 0) go();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(alive_);
    pid_ = 0;
    ended_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ended_well_;
  }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  int alive_ = -1;
  bool ended_well_ = false;
};

class RestoreSequenceFixture : public StoreTest {
 protected:
  // Opens the service once the test has set the store up.
  void start_service() {
    std::filesystem::create_directories(work_dir());
    service_.emplace(options());
  }
  void TearDown() override {
    service_.reset();
    StoreTest::TearDown();
  }

  BackupOptions options() const {
    return {.db_path = db_file(),
            .password = "correct horse 7",
            .backup_dir = (root() / "backups").string()};
  }
  BackupService& service() { return *service_; }
  std::filesystem::path data_dir() const { return std::filesystem::path(db_file()).parent_path(); }
  std::filesystem::path work_dir() const { return data_dir() / BACKUP_WORK_FOLDER; }
  std::filesystem::path keys() const { return data_dir() / "keys"; }
  // The names in the keys folder, none when it is not there.
  std::set<std::string> key_names() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(keys())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(keys())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // A restore of a copy of this store, unpacked in `pending`'s folder with `files` (relative
  // name, content) beside it, as a restore unpacks it: its database.
  std::filesystem::path staged_restore(
      const PendingRestore& pending,
      const std::vector<std::pair<std::string, std::string>>& files) const {
    utils::create_private_directories(pending.folder());
    const std::filesystem::path database = pending.folder() / "restore.copy.db";
    {
      utils::sqlite::Connection from = utils::sqlite::Connection::open_read_only(db_file());
      utils::sqlite::Connection into = utils::sqlite::Connection::open(database.string());
      utils::sqlite::backup_database(from, into);
    }
    const std::filesystem::path staged = database.string() + ".files";
    for (const auto& [name, content] : files) {
      std::filesystem::create_directories((staged / name).parent_path());
      qv::testing::write_file(staged / name, content);
    }
    return database;
  }
  // Anything in the work folder but its lock.
  std::vector<std::string> work_leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(work_dir())) {
      if (entry.path().filename() != ".lock") found.push_back(entry.path().filename().string());
    }
    return found;
  }

 private:
  std::optional<BackupService> service_;
};

}  // namespace qv::services::testing
