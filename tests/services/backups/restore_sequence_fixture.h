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
#include <string>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/store/storage_test_support.h"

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
