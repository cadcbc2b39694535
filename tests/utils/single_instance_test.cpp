/*
 * Exercises the guard that allows one running instance per data folder: who gets the lock, and how
 * a later start asks the running one to raise its window. The lock tests keep an InstanceLock in a
 * local, may install a raise handler on it, then call focus_existing or write straight to its
 * abstract socket and check the answer. The lock ends with that local, so it has to outlive the
 * requests made to it. Where a second process matters, fork or a shell command supplies it and an
 * exit code or a line of output carries the result. The closing tests cover window titles, the
 * relaunch flag and the notice texts, and need no lock.
 */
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
#include <cstddef>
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

// The abstract address of the instance socket of `data_dir`.
struct Address {
  // Zeroed, so sun_path[0] stays a zero byte, which is what marks a name as abstract on Linux.
  sockaddr_un address{};
  socklen_t length = 0;
};
Address socket_of(const fs::path& data_dir) {
  const std::string name = instance_paths(data_dir).socket;
  Address out;
  out.address.sun_family = AF_UNIX;
  // Copied from the second byte on to keep the leading zero. Nothing checks the size here: the
  // name has to fit in what remains of sun_path.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  // Abstract names are compared over their exact length, with no terminator, so the length must
  // stop at the last byte of the name. With a 2-byte family field, a 20-byte name gives 2 + 1 + 20
  // = 23; passing sizeof(sockaddr_un) would address a different socket.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// Sends `request` on the instance socket of `data_dir` as this process, answers the reply.
std::string request_reply(const fs::path& data_dir, const std::string& request) {
  const Address address = socket_of(data_dir);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    close(fd);
    throw std::runtime_error("no instance socket");
  }
  // The peer may close early; MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE
  // that would end the whole test run.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Ends the request while leaving the reading side open, so a request with no newline, or with no
  // bytes at all, still has a visible end.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[256];
  // The loop ends on 0, when the peer closes, and on an error alike; what arrived until then is
  // the answer, possibly an empty string.
  ssize_t got;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
  close(fd);
  return reply;
}

class SingleInstanceTest : public qv::testing::IsolatedTest {
 protected:
  // Only builds the path. A test that needs the folder to exist beforehand creates it itself.
  fs::path folder(const std::string& name) const { return root() / name; }
};

TEST_F(SingleInstanceTest, OneOwnerPerDataFolder) {
  auto first = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(first, nullptr);
  // Both attempts come from one process, so the exclusion has to hold between two locks of the
  // same process too, not just between processes.
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "the second sees the first";
  EXPECT_EQ(InstanceLock::try_lock(data_dir() / "sub" / "..", 0), nullptr) << "same folder";

  auto other = InstanceLock::try_lock(folder("other-data"), 0);
  EXPECT_NE(other, nullptr) << "another data folder is not blocked";

  first.reset();
  // The lock won here is a temporary and is released again at the end of the statement.
  EXPECT_NE(InstanceLock::try_lock(data_dir(), 0), nullptr) << "released with its owner";
}

// The lock and its socket are the data folder's, whatever the runtime folder of the start or the
// name the folder is reached by: a process started without XDG_RUNTIME_DIR, with another one or
// through a link meets the one holding it (a forked process, as a second start is), and leaves
// nothing in the runtime or temporary folder. Another data folder has a lock of its own.
TEST_F(SingleInstanceTest, TheLockIsTheDataFoldersWhateverTheRuntimeFolderOrTheName) {
  fs::create_directories(folder("tmp"));
  fs::create_directories(folder("other-runtime"));
  fs::permissions(folder("other-runtime"), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(data_dir());
  fs::create_directory_symlink(data_dir(), folder("data-link"));
  const ScopedEnv tmpdir("TMPDIR", folder("tmp").c_str());
  // Copied into a path now, because the loop below changes the variable and the pointer from
  // getenv may not survive that.
  const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
  const InstancePaths paths = instance_paths(data_dir());
  EXPECT_EQ(paths.lock_file, fs::canonical(data_dir()) / "Quorvanta.Divuvaz.lock");
  const auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  // Answers true so that a child's focus_existing succeeds, which is what exit code 2 reports.
  running->set_raise_handler([] { return true; });

  const struct {
    const char* name;
    const char* runtime;  // nullptr: unset
    fs::path data;
    bool meets;
  } cases[] = {
      {"the same start again", runtime.c_str(), data_dir(), true},
      {"without XDG_RUNTIME_DIR", nullptr, data_dir(), true},
      {"with another runtime folder", folder("other-runtime").c_str(), data_dir(), true},
      {"through a link to the folder", nullptr, folder("data-link"), true},
      {"on another data folder", nullptr, folder("other-data"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime);
    const ScopedEnv own("QUORVANTA_DATA_DIR", c.data.c_str());
    EXPECT_EQ(instance_paths(c.data).lock_file == paths.lock_file, c.meets);
    EXPECT_EQ(instance_paths(c.data).socket == paths.socket, c.meets);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code: 1 it got the lock, 2 it was refused and the running instance
    // raised its window, 0 it was refused and nobody answered. _exit skips the exit handlers and
    // buffered output inherited from the test process.
    if (child == 0) {
      const bool locked = InstanceLock::try_lock(c.data, 0) != nullptr;
      _exit(locked ? 1 : (focus_existing(c.data) ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Met: no lock, and the running one raised its window.
    EXPECT_EQ(WEXITSTATUS(status), c.meets ? 2 : 1);
  }
  // Checked while `running` still holds its lock, so a file that exists only during ownership
  // would be noticed as well.
  for (const fs::path& untouched : {runtime, folder("other-runtime"), folder("tmp")}) {
    EXPECT_TRUE(fs::is_empty(untouched)) << untouched;
  }
  // The optional second argument must be a plain name; an empty one, a dot name or one with a
  // separator is refused, not adjusted.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(instance_paths(data_dir(), bad), std::invalid_argument) << bad;
  }
}

TEST_F(SingleInstanceTest, RaiseRequestReachesTheHandler) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  EXPECT_FALSE(focus_existing(data_dir())) << "no window yet";

  // Atomic because the handler runs outside the test's own thread, while focus_existing waits for
  // the answer.
  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });
  EXPECT_TRUE(focus_existing(data_dir()));
  EXPECT_EQ(raised, 1);

  running->set_raise_handler([] { return false; });
  EXPECT_FALSE(focus_existing(data_dir())) << "handler found no window";
  // An exception from the handler reaches the asking side as a plain false and does not end the
  // running instance.
  running->set_raise_handler([]() -> bool { throw std::runtime_error("window gone"); });
  EXPECT_FALSE(focus_existing(data_dir()));

  EXPECT_FALSE(focus_existing(folder("other-data"))) << "nothing runs there";
}

TEST_F(SingleInstanceTest, AnythingButTheRaiseCommandIsRefused) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });

  // The match is exact apart from the optional final newline: case, extra words and overlong input
  // are all refused, and an empty request still gets a reply.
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
  // Only the first two requests are the command, so the refused ones never got as far as the
  // handler.
  EXPECT_EQ(raised, 2);
}

TEST_F(SingleInstanceTest, RequestFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  std::atomic<int> raised{0};
  running->set_raise_handler([&] { return ++raised > 0; });

  // An abstract socket has no permissions: only the peer check stands in the other user's way.
  const Address address = socket_of(data_dir());

  // The address is built before the fork because building it allocates memory, which is not safe
  // in the child of a process with several threads.
  const pid_t child = fork();
  // The user id is dropped last: once it is gone, the process may no longer change its groups.
  // Codes 10 and 11 keep a failed setup or connection apart from a real refusal.
  if (child == 0) {
    // Only async-signal-safe calls here; the exit code tells what the peer got.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
      _exit(11);
    }
    // The refusal may close the connection before the request is written.
    send(fd, "raise\n", 6, MSG_NOSIGNAL);
    char reply[16];
    // A close (0) and a reset connection (-1) both count as no answer; a single byte of reply
    // gives 13.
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
  // Blocks until the test fulfils the promise. The shared_future is captured by value, so the
  // handler holds its own copy.
  running->set_raise_handler([released] {
    released.wait();
    return true;
  });
  // Returns while the handler is still blocked, so the false comes from the caller's own time
  // limit of 100 and not from an answer.
  EXPECT_FALSE(focus_existing(data_dir(), MUTEX_NAME, 100));
  // Lets the blocked handler finish before `running` is destroyed at the end of the test.
  release.set_value();
}

TEST_F(SingleInstanceTest, WaitEndsWhenAnotherProcessReleases) {
  const fs::path lock_file = instance_paths(data_dir()).lock_file;
  // The shell command takes the lock, says so, and keeps it for another 0.3 s before exiting.
  FILE* holder =
      popen(("flock -x '" + lock_file.string() + "' -c 'echo locked; sleep 0.3'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  // Blocks until the holder has printed its line, so the lock is surely taken before the poll
  // below.
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
  ASSERT_STREQ(line, "locked\n");

  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "a poll sees the holder";
  const auto start = Clock::now();
  auto waited = InstanceLock::try_lock(data_dir(), 10000);
  EXPECT_NE(waited, nullptr) << "owner once the holder has exited";
  // The wait may last 10 s but the holder lets go after about 0.3 s; staying under 5 s shows that
  // the release ended the wait, not the time limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  pclose(holder);
}

TEST_F(SingleInstanceTest, WaitGivesUpAfterItsTime) {
  auto running = InstanceLock::try_lock(data_dir(), 0);
  ASSERT_NE(running, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 150), nullptr);
  // Only a lower bound is checked, as a busy machine may take longer than the 150 ms asked for.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(SingleInstanceTest, AcquireHoldsForTheProcessAndFailsOpen) {
  // A data folder that cannot be made: the guard does not stand in the user's way, and a later
  // call tries again.
  qv::testing::write_file(folder("not-a-folder"), "");
  EXPECT_THROW(InstanceLock::try_lock(folder("not-a-folder") / "data", 0), std::exception);
  // The same kind of failure that try_lock throws is answered with true here, so the start goes on
  // without a lock.
  EXPECT_TRUE(acquire(folder("not-a-folder") / "data"));
  // True alone proves little after the failed call; the refused try_lock that follows shows that
  // this call really took the lock.
  EXPECT_TRUE(acquire(data_dir()));
  EXPECT_EQ(InstanceLock::try_lock(data_dir(), 0), nullptr) << "the process holds the lock";
  // Once the process holds a lock, acquire answers true for any folder and locks nothing more, as
  // the successful try_lock below shows.
  EXPECT_TRUE(acquire(folder("other-data"))) << "already the running instance";
  EXPECT_NE(InstanceLock::try_lock(folder("other-data"), 0), nullptr) << "without a new lock";

  std::atomic<int> raised{0};
  // The free function sets the handler on the lock acquire keeps for the process, since the test
  // has no InstanceLock of its own to call.
  set_raise_handler([&] { return ++raised > 0; });
  EXPECT_TRUE(focus_existing(data_dir()));
  EXPECT_EQ(raised, 1);
  // The process's lock outlives this test and the handler refers to the local `raised`, so it has
  // to be removed before returning.
  set_raise_handler({});
}

TEST_F(SingleInstanceTest, RecognisesOwnWindowTitles) {
  // A title is ours by its beginning, case included. "Quorvanta Divuvaz v" passes with no number
  // after it, the same text without " v" does not, and the login title needs the long dash, not a
  // hyphen.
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
  // The whole argument is compared: "--relaunched" merely starts with the flag and does not count.
  EXPECT_FALSE(is_relaunch(Args{"--relaunched", "relaunch"}));
}

TEST_F(SingleInstanceTest, NoticeTextsFallBackStepByStep) {
  // Puts the language it was asked for into the texts, so the expected values show which one was
  // used.
  const auto texts_for = [](const std::string& language) {
    return Notice{"title-" + language, "body-" + language};
  };
  const auto fails = [](const std::string&) -> Notice { throw std::runtime_error("no table"); };
  const auto unreadable = []() -> std::string { throw std::runtime_error("settings"); };
  const auto english = [] { return std::string("en"); };
  // Each failure costs one step only. An unreadable language falls back to "es" and still uses the
  // table; a failing table gives the built-in Spanish text even though "en" was read; empty
  // functions end at the same text.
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
  // With no display function given, the text must reach stderr; capturing starts before the call,
  // or the output would be missed.
  notify_already_running("Quorvanta", "Quorvanta ya está abierto.");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Quorvanta ya está abierto."),
            std::string::npos);
}

}  // namespace
}  // namespace qv::utils::single_instance
