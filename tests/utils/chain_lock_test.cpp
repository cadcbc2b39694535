#include "utils/chain_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many of this process's descriptors are open on `path`.
int open_descriptors_on(const fs::path& path) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target == path) ++count;
  }
  return count;
}

// Whether another process would be refused the lock on `lock_file` now.
bool held_against_other_processes(const fs::path& lock_file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A second process that takes the chain lock of `db` and keeps it until it is killed.
class HolderProcess {
 public:
  explicit HolderProcess(const fs::path& db) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      ChainLock hold(db);
      const char ready = 'x';
      if (::write(fds[1], &ready, 1) != 1) _exit(3);
      for (;;) pause();
    }
    ::close(fds[1]);
    char ready = 0;
    const bool got = ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    if (!got) throw std::runtime_error("the holder process did not take the lock");
  }
  ~HolderProcess() { kill_now(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Warnings of the chain lock's logger while the fixture lives.
class ChainLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = root() / "invoices.db";
    lock_file_ = root() / "invoices.db.chain.lock";
    logger_ = get_logger("utils.chain_lock");
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override { logger_->sinks().pop_back(); }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      if (msg.level == spdlog::level::warn)
        out.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    return out;
  }

  const fs::path& root() const { return dir_.path(); }

  fs::path db_;
  fs::path lock_file_;

 private:
  qv::testing::TempDir dir_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// Changes the working folder for a test and restores it.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(ChainLockTest, NestedHoldsOpenAndLockTheFileOnlyOnce) {
  {
    auto outer = chain_lock(db_);
    EXPECT_EQ(open_descriptors_on(lock_file_), 1);
    EXPECT_TRUE(held_against_other_processes(lock_file_));
    {
      ChainLock inner(db_);
      EXPECT_EQ(open_descriptors_on(lock_file_), 1);
    }
    EXPECT_EQ(open_descriptors_on(lock_file_), 1);
    EXPECT_TRUE(held_against_other_processes(lock_file_));
  }
  EXPECT_EQ(open_descriptors_on(lock_file_), 0);
  EXPECT_FALSE(held_against_other_processes(lock_file_));

  // The lock file stays behind, empty and private, and is reused.
  EXPECT_EQ(fs::file_size(lock_file_), 0u);
  EXPECT_EQ(fs::status(lock_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  { ChainLock again(db_); }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ChainLockTest, ExceptionsPassThroughAfterTheRelease) {
  {
    ChainLock outer(db_);
    try {
      ChainLock inner(db_);
      throw std::logic_error("inner failure");
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "inner failure");
    }
    // Back to the outer hold: still locked.
    EXPECT_TRUE(held_against_other_processes(lock_file_));
  }
  try {
    ChainLock hold(db_);
    throw std::logic_error("outer failure");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "outer failure");
  }
  EXPECT_EQ(open_descriptors_on(lock_file_), 0);
  EXPECT_FALSE(held_against_other_processes(lock_file_));
}

// A thread waits for another thread however long it takes: a time-out of zero does not apply.
// The waiter names the database differently, so only one shared entry lets it wait instead of
// failing on the file lock.
TEST_F(ChainLockTest, AnotherThreadWaitsWithoutTimeLimitUnderAnySpellingOfThePath) {
  fs::create_directories(root() / "sub");
  WorkingFolder cwd(root());
  for (const fs::path& spelling : {fs::path("invoices.db"), root() / "sub" / ".." / "invoices.db",
                                   fs::path(root().string() + "//./invoices.db")}) {
    EXPECT_EQ(chain_lock_file(spelling), lock_file_) << spelling;
  }

  std::atomic<bool> acquired = false;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread waiter;
  {
    ChainLock hold(db_);
    waiter = std::thread([&] {
      try {
        ChainLock other(root() / "sub" / ".." / "invoices.db", 0s);
        acquired = true;
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(acquired);
  }
  waiter.join();
  EXPECT_NO_THROW(finished.get());
  EXPECT_TRUE(acquired);
}

TEST_F(ChainLockTest, PathsThatAreNotFilesShareOneLockAndTouchNoFile) {
  const fs::path empty_folder = root() / "cwd";
  fs::create_directories(empty_folder);
  WorkingFolder cwd(empty_folder);
  for (const char* name : {"", ":memory:", "file:x.db?mode=memory"}) {
    EXPECT_EQ(chain_lock_file(name), std::nullopt) << name;
  }

  std::atomic<bool> acquired = false;
  std::thread waiter;
  {
    ChainLock hold(":memory:");
    ChainLock nested("");
    waiter = std::thread([&] {
      ChainLock other("file:x.db?mode=memory");
      acquired = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired);
  }
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(fs::is_empty(empty_folder));
}

TEST_F(ChainLockTest, LockFileThatCannotBeOpenedLeavesAPerProcessLock) {
  // A link in the lock file's place is never followed.
  const fs::path target = root() / "elsewhere";
  fs::create_symlink(target, lock_file_);
  const struct {
    fs::path db;
    fs::path lock_file;
  } cases[] = {
      {root() / "missing" / "invoices.db", root() / "missing" / "invoices.db.chain.lock"},
      {db_, lock_file_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    const auto before = warnings().size();
    for (int hold = 0; hold < 2; ++hold) {
      ChainLock outer(c.db);
      ChainLock nested(c.db);
    }
    const auto all = warnings();
    ASSERT_EQ(all.size(), before + 2);
    const std::string expected =
        "Cannot create " + c.lock_file.string() + "; chain lock is per-process only";
    EXPECT_EQ(all.back().substr(0, expected.size()), expected);
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(ChainLockTest, AnotherProcessIsWaitedForUntilItDiesOrTheTimeOut) {
  std::optional<HolderProcess> holder(std::in_place, db_);
  const std::string message = "Another Quorvanta process holds " + lock_file_.string();

  // A time-out of zero makes one attempt and never pauses.
  const auto zero_start = Clock::now();
  try {
    ChainLock hold(db_, 0s, 10s);
    ADD_FAILURE() << "acquired while another process holds the lock";
  } catch (const ChainLockTimeout& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_LT(Clock::now() - zero_start, 5s);

  const auto start = Clock::now();
  EXPECT_THROW(ChainLock(db_, 250ms, 10ms), ChainLockTimeout);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(open_descriptors_on(lock_file_), 0);

  // Another database is not affected.
  EXPECT_NO_THROW(ChainLock(root() / "other.db", 0s));

  // After a time-out nothing stays held: another thread of this process waits for the holder
  // only, and gets the lock soon after the holder dies.
  std::promise<Clock::time_point> acquired;
  auto acquired_at = acquired.get_future();
  std::thread waiter([&] {
    try {
      ChainLock hold(db_, 30s);
      acquired.set_value(Clock::now());
    } catch (...) {
      acquired.set_exception(std::current_exception());
    }
  });
  EXPECT_EQ(acquired_at.wait_for(300ms), std::future_status::timeout);
  const auto killed_at = Clock::now();
  holder.reset();
  ASSERT_EQ(acquired_at.wait_for(5s), std::future_status::ready);
  EXPECT_LT(acquired_at.get() - killed_at, 1s);
  waiter.join();
}

}  // namespace
}  // namespace qv::utils
