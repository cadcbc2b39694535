#include "utils/single_instance.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_env.h"

namespace qv::utils::single_instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qv::testing::ScopedEnv;

// Sends `request` on the instance socket of `data_dir` as this process, answers the reply.
std::string request_reply(const fs::path& data_dir, const std::string& request) {
  const fs::path path = instance_paths(data_dir).socket;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("no instance socket");
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[256];
  ssize_t got;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
  close(fd);
  return reply;
}

class SingleInstanceTest : public qv::testing::IsolatedTest {
 protected:
  fs::path folder(const std::string& name) const { return root() / name; }
};

TEST_F(SingleInstanceTest, OneOwnerPerDataFolder) {
  auto first = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "the second sees the first";
  EXPECT_EQ(InstanceLock::try_lock(data_dir() / "sub" / "..", 0), nullptr) << "same folder";

  auto other = InstanceLock::try_lock(folder("other-data"), 0);
  EXPECT_NE(other, nullptr) << "another data folder is not blocked";

  first.reset();
  EXPECT_NE(InstanceLock::try_lock(data_dir(), 0), nullptr) << "released with its owner";
}

TEST_F(SingleInstanceTest, LockLivesInTheRuntimeFolderPerDataFolder) {
  const InstancePaths paths = instance_paths(data_dir());
  EXPECT_EQ(paths.lock_file.parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")));
  EXPECT_EQ(paths.lock_file.filename().string().rfind("Quorvanta.Divuvaz-", 0), 0u);
  EXPECT_EQ(paths.socket.parent_path(), paths.lock_file.parent_path());
  EXPECT_EQ(instance_paths(data_dir().string() + "/").lock_file, paths.lock_file);
  EXPECT_NE(instance_paths(folder("other-data")).lock_file, paths.lock_file);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(instance_paths(data_dir(), bad), std::invalid_argument) << bad;
  }
}

TEST_F(SingleInstanceTest, RuntimeFolderFallsBackToAPrivateTemporaryFolder) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", folder("tmp").c_str());
  fs::create_directories(folder("tmp"));
  const fs::path expected = folder("tmp") / ("quorvanta-" + std::to_string(geteuid()));

  EXPECT_EQ(runtime_dir(), expected);
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms::owner_all);

  fs::permissions(expected, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_THROW(runtime_dir(), std::system_error) << "a folder others can read is not used";

  fs::remove(expected);
  fs::create_directory_symlink(folder("tmp"), expected);
  EXPECT_THROW(runtime_dir(), std::system_error) << "a symbolic link is not followed";
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAnOwnDataFolderKeepsTheLock) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", folder("tmp").c_str());
  fs::create_directories(folder("tmp"));
  const InstancePaths paths = instance_paths(data_dir());
  const fs::path run = fs::weakly_canonical(data_dir()) / "run";
  EXPECT_EQ(paths.lock_file.parent_path(), run);
  EXPECT_EQ(paths.socket.parent_path(), run);
  EXPECT_EQ(fs::status(run).permissions(), fs::perms::owner_all);
  const auto lock = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(fs::exists(paths.socket));
  EXPECT_TRUE(fs::is_empty(folder("tmp")));

  // Without a data folder of its own, the temporary folder's private folder as before.
  ScopedEnv no_data_folder("QUORVANTA_DATA_DIR", nullptr);
  EXPECT_EQ(instance_paths(folder("other-data")).lock_file.parent_path(),
            folder("tmp") / ("quorvanta-" + std::to_string(geteuid())));
}

TEST_F(SingleInstanceTest, RaiseRequestReachesTheHandler) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  EXPECT_FALSE(focus_existing(data_dir())) << "no window yet";

  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });
  EXPECT_TRUE(focus_existing(data_dir()));
  EXPECT_EQ(raised, 1);

  running->set_raise_handler([] { return false; });
  EXPECT_FALSE(focus_existing(data_dir())) << "handler found no window";
  running->set_raise_handler([]() -> bool { throw std::runtime_error("window gone"); });
  EXPECT_FALSE(focus_existing(data_dir()));

  EXPECT_FALSE(focus_existing(folder("other-data"))) << "nothing runs there";
}

TEST_F(SingleInstanceTest, AnythingButTheRaiseCommandIsRefused) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });

  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"raise\n", "raised\n"},
      {"raise", "raised\n"},
      {"quit\n", "refused\n"},
      {"raise now\n", "refused\n"},
      {"RAISE\n", "refused\n"},
      {"", "refused\n"},
      {std::string(200, 'r') + "\n", "refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_reply(data_dir(), c.request), c.reply);
  }
  EXPECT_EQ(raised, 2);
}

TEST_F(SingleInstanceTest, RequestFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });

  // Let the other user reach the socket, so that only the peer check stands in its way.
  const InstancePaths paths = instance_paths(data_dir());
  const fs::path dir = paths.socket.parent_path();
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(paths.socket, fs::perms::all);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, paths.socket.filename().c_str(), sizeof address.sun_path - 1);

  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls here; the exit code tells what the peer got.
    if (chdir(dir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0) {
      _exit(10);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
    // The refusal may close the connection before the request is written.
    send(fd, "raise\n", 6, MSG_NOSIGNAL);
    char reply[16];
    _exit(read(fd, reply, sizeof reply) > 0 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "connected, and closed without any answer";
  EXPECT_EQ(raised, 0);
}

TEST_F(SingleInstanceTest, HungInstanceCountsAsNoWindow) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  running->set_raise_handler([released] {
    released.wait();
    return true;
  });
  EXPECT_FALSE(focus_existing(data_dir(), MUTEX_NAME, 100));
  release.set_value();
}

TEST_F(SingleInstanceTest, WaitEndsWhenAnotherProcessReleases) {
  const fs::path lock_file = instance_paths(data_dir()).lock_file;
  FILE* holder =
      popen(("flock -x '" + lock_file.string() + "' -c 'echo locked; sleep 0.3'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
  ASSERT_STREQ(line, "locked\n");

  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "a poll sees the holder";
  const auto start = Clock::now();
  auto waited = InstanceLock::try_lock(data_dir(), 10000);
  EXPECT_NE(waited, nullptr) << "owner once the holder has exited";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  pclose(holder);
}

TEST_F(SingleInstanceTest, WaitGivesUpAfterItsTime) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 150), nullptr);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(SingleInstanceTest, AcquireHoldsForTheProcessAndFailsOpen) {
  // Neither a runtime folder, an own data folder nor a temporary folder can be used: the guard
  // does not stand in the user's way, and a later call tries again.
  qv::testing::write_file(folder("not-a-folder"), "");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    ScopedEnv no_data_folder("QUORVANTA_DATA_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", folder("not-a-folder").c_str());
    EXPECT_THROW(InstanceLock::try_lock(data_dir(), 0), std::exception);
    EXPECT_TRUE(acquire(data_dir()));
  }
  EXPECT_TRUE(acquire(data_dir()));
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "the process holds the lock";
  EXPECT_TRUE(acquire(folder("other-data"))) << "already the running instance";
  EXPECT_NE(InstanceLock::try_lock(folder("other-data"), 0), nullptr) << "without a new lock";

  std::atomic<int> raised{0};
  set_raise_handler([&] { return ++raised > 0; });
  EXPECT_TRUE(focus_existing(data_dir()));
  EXPECT_EQ(raised, 1);
  set_raise_handler({});
}

TEST_F(SingleInstanceTest, RecognisesOwnWindowTitles) {
  const struct {
    std::string title;
    bool ours;
  } cases[] = {
      {"Quorvanta Divuvaz v7.2.0", true},
      {"Quorvanta Divuvaz v", true},
      {"Quorvanta \u2014 Login", true},
      {"", false},
      {"Invoices - Quorvanta Divuvaz v7.2.0", false},
      {"quorvanta divuvaz v7.2.0", false},
      {"Quorvanta - Login", false},
      {"Quorvanta Divuvaz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quorvanta_title(c.title), c.ours) << c.title;
}

TEST_F(SingleInstanceTest, RelaunchFlagCountsAnywhere) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_relaunch(Args{"--relaunch"}));
  EXPECT_TRUE(is_relaunch(Args{"--dev", "--relaunch"}));
  EXPECT_TRUE(is_relaunch(Args{"--relaunch", "--dev"}));
  EXPECT_FALSE(is_relaunch(Args{}));
  EXPECT_FALSE(is_relaunch(Args{"--relaunched", "relaunch"}));
}

TEST_F(SingleInstanceTest, NoticeTextsFallBackStepByStep) {
  const auto texts_for = [](const std::string& language) {
    return Notice{"title-" + language, "body-" + language};
  };
  const auto fails = [](const std::string&) -> Notice { throw std::runtime_error("no table"); };
  const auto unreadable = []() -> std::string { throw std::runtime_error("settings"); };
  const auto english = [] { return std::string("en"); };
  const struct {
    const char* what;
    NoticeSource source;
    Notice expected;
  } cases[] = {
      {"configured language", {english, texts_for}, {"title-en", "body-en"}},
      {"language unreadable", {unreadable, texts_for}, {"title-es", "body-es"}},
      {"strings unavailable", {english, fails}, {"Quorvanta", "Quorvanta ya está abierto."}},
      {"nothing given", {}, {"Quorvanta", "Quorvanta ya está abierto."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Notice notice = already_running_notice(c.source);
    EXPECT_EQ(notice.title, c.expected.title);
    EXPECT_EQ(notice.body, c.expected.body);
  }
}

TEST_F(SingleInstanceTest, NoticeGoesToTheDisplayAndItsFailureIsSwallowed) {
  Notice shown;
  notify_already_running("T", "B", [&](const Notice& notice) { shown = notice; });
  EXPECT_EQ(shown.title, "T");
  EXPECT_EQ(shown.body, "B");
  EXPECT_NO_THROW(notify_already_running(
      "T", "B", [](const Notice&) { throw std::runtime_error("no display"); }));

  ::testing::internal::CaptureStderr();
  notify_already_running("Quorvanta", "Quorvanta ya está abierto.");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Quorvanta ya está abierto."),
            std::string::npos);
}

}  // namespace
}  // namespace qv::utils::single_instance
