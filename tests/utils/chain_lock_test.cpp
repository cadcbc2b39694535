#include "utils/chain_lock.h"
#include "utils/lock_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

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

// Whether an open file description other than `probe`'s holds a lock on `byte` of its file. Such
// locks exclude the other descriptions of this process as they exclude other processes.
bool locked_elsewhere(int probe, int byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (::fcntl(probe, F_OFD_GETLK, &lock) != 0) throw std::runtime_error("F_OFD_GETLK failed");
  return lock.l_type != F_UNLCK;
}

bool locked_elsewhere(const fs::path& lock_file, int byte) {
  const UniqueFd probe(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) throw std::runtime_error("cannot open " + lock_file.string());
  return locked_elsewhere(probe.get(), byte);
}

// Whether another process would be refused the lock on `lock_file` now.
bool held_against_other_processes(const fs::path& lock_file) {
  return locked_elsewhere(lock_file, HOLD_BYTE);
}

// What a second thread saw when it asked for a lock this thread held.
struct Turn {
  bool taken = false;
  bool while_held = false;  // it had the lock before `release` ran
  std::exception_ptr failure;
};

// Runs `take` on a second thread and calls `release` only once that thread is blocked in the
// kernel (waiting for the lock) or done, so a lock granted too early is seen however late it
// comes, and nothing depends on a chosen wait.
Turn second_thread_turn(const std::function<void()>& release, const std::function<void()>& take) {
  Turn turn;
  std::atomic<bool> held = true;
  std::atomic<bool> ended = false;
  std::atomic<pid_t> tid = 0;
  std::thread second([&] {
    tid = ::gettid();
    try {
      take();
      turn.taken = true;
      turn.while_held = held;
    } catch (...) {
      turn.failure = std::current_exception();
    }
    ended = true;
  });
  while (tid == 0) std::this_thread::yield();
  const std::string stat = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
  while (!ended) {
    std::ifstream in(stat);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < text.size() &&
        (text[name_end + 2] == 'S' || text[name_end + 2] == 'D')) {
      break;
    }
    std::this_thread::yield();
  }
  held = false;
  release();
  second.join();
  return turn;
}

// A second process that takes the chain lock of `db` when told to, and keeps it until it is
// killed. It is forked before this process holds the lock: a child forked during a hold would
// inherit it.
class LockProcess {
 public:
  explicit LockProcess(const fs::path& db) {
    int go[2];
    int ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(go[1]);
      ::close(ready[0]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) _exit(3);
      ChainLock hold(db);
      if (::write(ready[1], &byte, 1) != 1) _exit(3);
      for (;;) pause();
    }
    ::close(go[0]);
    ::close(ready[1]);
    go_.reset(go[1]);
    ready_.reset(ready[0]);
  }
  ~LockProcess() { kill_now(); }
  LockProcess(const LockProcess&) = delete;
  LockProcess& operator=(const LockProcess&) = delete;

  void take() {
    const char go = 'x';
    if (::write(go_.get(), &go, 1) != 1) throw std::runtime_error("the lock process is gone");
  }
  void wait_until_held() {
    char ready = 0;
    if (::read(ready_.get(), &ready, 1) != 1) {
      throw std::runtime_error("the lock process did not take the lock");
    }
  }
  // Stops the process and returns once it is stopped.
  void stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd go_;
  UniqueFd ready_;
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

  std::optional<ChainLock> hold(std::in_place, db_);
  const Turn turn = second_thread_turn(
      [&] { hold.reset(); }, [&] { ChainLock other(root() / "sub" / ".." / "invoices.db", 0s); });
  EXPECT_FALSE(turn.failure);
  EXPECT_TRUE(turn.taken);
  EXPECT_FALSE(turn.while_held);
}

TEST_F(ChainLockTest, PathsThatAreNotFilesShareOneLockAndTouchNoFile) {
  const fs::path empty_folder = root() / "cwd";
  fs::create_directories(empty_folder);
  WorkingFolder cwd(empty_folder);
  for (const char* name : {"", ":memory:", "file:x.db?mode=memory"}) {
    EXPECT_EQ(chain_lock_file(name), std::nullopt) << name;
  }

  std::optional<ChainLock> hold(std::in_place, ":memory:");
  std::optional<ChainLock> nested(std::in_place, "");
  const Turn turn = second_thread_turn(
      [&] {
        nested.reset();
        hold.reset();
      },
      [] { ChainLock other("file:x.db?mode=memory"); });
  EXPECT_FALSE(turn.failure);
  EXPECT_TRUE(turn.taken);
  EXPECT_FALSE(turn.while_held);
  EXPECT_TRUE(fs::is_empty(empty_folder));
}

TEST_F(ChainLockTest, LockFileThatCannotBeOpenedLeavesAPerProcessLock) {
  // A link in the lock file's place is never followed, nor taken for no lock.
  const fs::path target = root() / "elsewhere";
  fs::create_symlink(target, lock_file_);
  EXPECT_THROW(ChainLock{db_}, UnusableLockFile);
  const struct {
    fs::path db;
    fs::path lock_file;
  } cases[] = {
      {root() / "missing" / "invoices.db", root() / "missing" / "invoices.db.chain.lock"},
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
  std::optional<LockProcess> holder(std::in_place, db_);
  holder->take();
  holder->wait_until_held();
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

// Which processes have finished their holds, in memory both processes of a test see.
struct Finished {
  std::atomic<bool> side[2];
};

// One process's part of the turn-taking run: `threads` threads take the lock `holds` times each.
// A hold appends the side's letter to `log` and lasts until the other process waits for the lock
// or has finished, so that every hold ends with a waiter. Answers how many acquisitions timed out.
int take_turns(const fs::path& db, const fs::path& lock_file, const fs::path& log, int side,
               Finished& finished, int threads, int holds) {
  const UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // One probe for the whole run: each close of the lock file wakes the other process's wait.
  const UniqueFd probe(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  const char letter = static_cast<char>('a' + side);
  std::atomic<int> timeouts = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < holds; ++i) {
        try {
          // A pause longer than the time-out: only the lock file's closes wake a wait.
          ChainLock hold(db, TIMEOUT_S, 2 * TIMEOUT_S);
          if (::write(log_fd.get(), &letter, 1) != 1) throw std::runtime_error("log write failed");
          while (!locked_elsewhere(probe.get(), WAIT_BYTE) && !finished.side[1 - side]) {
            std::this_thread::yield();
          }
        } catch (const ChainLockTimeout&) {
          ++timeouts;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  finished.side[side] = true;
  return timeouts;
}

// Inside a process the threads hand the lock to each other at once; a process waiting when a hold
// ends still gets the next hold, so two busy processes take strict turns and none times out.
TEST_F(ChainLockTest, ProcessesWithManyThreadsTakeTurns) {
  constexpr int THREADS = 4;
  constexpr int HOLDS = 25;
  { ChainLock create(db_); }
  const fs::path log = root() / "holders";
  std::ofstream(log).close();
  void* memory =
      mmap(nullptr, sizeof(Finished), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Finished& finished = *new (memory) Finished{};

  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(std::min(take_turns(db_, lock_file_, log, 1, finished, THREADS, HOLDS), 100));
  }
  EXPECT_EQ(take_turns(db_, lock_file_, log, 0, finished, THREADS, HOLDS), 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "acquisitions of the other process timed out";

  const std::string holders = qv::testing::read_file(log);
  ASSERT_EQ(holders.size(), 2u * THREADS * HOLDS);
  EXPECT_EQ(std::count(holders.begin(), holders.end(), 'a'), THREADS * HOLDS);
  const auto repeat = std::adjacent_find(holders.begin(), holders.end());
  EXPECT_TRUE(repeat == holders.end()) << "one process held twice in a row from hold "
                                       << repeat - holders.begin() << ": " << holders;
  munmap(memory, sizeof(Finished));
}

// A waiter that stops never takes the lock it was left: the last holder's process waits for it
// one pause, not the whole time-out, then takes the lock again; the waiter gets it once it runs.
TEST_F(ChainLockTest, AStoppedWaiterHoldsBackTheLastHolderForOnePauseOnly) {
  LockProcess waiter(db_);
  std::optional<ChainLock> hold(std::in_place, db_);
  waiter.take();
  while (!locked_elsewhere(lock_file_, WAIT_BYTE)) std::this_thread::yield();
  waiter.stop();
  hold.reset();
  const auto start = Clock::now();
  EXPECT_NO_THROW(ChainLock(db_, TIMEOUT_S, 10ms));
  EXPECT_LT(Clock::now() - start, TIMEOUT_S / 2);
  waiter.resume();
  waiter.wait_until_held();
  EXPECT_TRUE(held_against_other_processes(lock_file_));
}

}  // namespace
}  // namespace qv::utils
