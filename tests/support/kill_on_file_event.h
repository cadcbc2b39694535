// Kills a forked child at a chosen point of its work, found by the files it touches: the parent
// watches folders with inotify and sends SIGKILL when the n-th event of a kind on a matching
// name arrives. No sleeps and no timing: the point is reached or the child ends on its own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

// Where to kill: the `nth` (from 1) event of `mask` on a file whose name `matches` in one of
// the watched folders.
struct KillPoint {
  std::string label;
  uint32_t mask;
  std::function<bool(const std::string& name)> matches;
  int nth = 1;
};

// A KillPoint's match on the file `name` alone, and on every file.
inline std::function<bool(const std::string&)> named(std::string name) {
  return [name = std::move(name)](const std::string& seen) { return seen == name; };
}
inline bool any_file(const std::string&) { return true; }

// Kills a child already running at `point`: the folders are watched from construction, so
// what the child does before wait() is seen too.
class KillAtPoint {
 public:
  // `folders` must exist.
  KillAtPoint(const std::vector<std::filesystem::path>& folders, KillPoint point)
      : point_(std::move(point)), watch_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(watch_, 0);
    for (const std::filesystem::path& folder : folders) {
      EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), point_.mask), 0) << folder;
    }
  }
  ~KillAtPoint() { ::close(watch_); }
  KillAtPoint(const KillAtPoint&) = delete;
  KillAtPoint& operator=(const KillAtPoint&) = delete;

  // Kills `child` at the point, or sees it end first: `alive` is the read end of a pipe whose
  // write end only the child holds, so its end, however it comes, hangs the pipe up. Reaps the
  // child; true when it was killed there. With a `victim`, that process is killed at the point
  // instead (a server the child talks to), and the child is waited for to its end.
  // With `release`, the write end of a pipe the child reads once its work is done: the child
  // says so on `alive` and waits, every event of its work already queued, so a point its work
  // reached kills it even when the kill came after its last write (a loaded machine), and a
  // point it never reached lets it go.
  bool wait(pid_t child, int alive, pid_t victim = 0, int release = -1) {
    int seen = 0;
    bool killed = false;
    bool ended = false;
    const auto take_events = [&] {
      alignas(struct inotify_event) char buffer[1 << 16];
      const ssize_t got = ::read(watch_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got && !killed;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if ((event->mask & point_.mask) && point_.matches(name) && ++seen == point_.nth) {
          ::kill(victim > 0 ? victim : child, SIGKILL);
          killed = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    };
    while (!killed && !ended) {
      pollfd ready[2] = {{watch_, POLLIN, 0}, {alive, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[0].revents & POLLIN) take_events();
      if (killed || !(ready[1].revents & (POLLHUP | POLLIN))) continue;
      if (release >= 0) {
        pollfd queued{watch_, POLLIN, 0};
        while (!killed && ::poll(&queued, 1, 0) > 0) take_events();
        ::close(std::exchange(release, -1));
      }
      ended = !killed;
    }
    if (release >= 0) ::close(release);
    int status = 0;
    ::waitpid(child, &status, 0);
    return killed && (victim > 0 || WIFSIGNALED(status));
  }

 private:
  KillPoint point_;
  int watch_;
};

// Runs `work` in a child and kills it (or `victim`) at `point`; true when the kill came, false
// when the child ended first. `folders` must exist.
inline bool run_until(const std::vector<std::filesystem::path>& folders, const KillPoint& point,
                      const std::function<void()>& work, pid_t victim = 0) {
  KillAtPoint kill(folders, point);
  int alive[2];
  int release[2];
  EXPECT_EQ(::pipe(alive), 0);
  EXPECT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(alive[0]);
    ::close(release[1]);
    // The child never goes back to the test runner: an error ends it.
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the child's work failed: %s\n", error.what());
      ::_exit(1);
    }
    // Done: waits to be let go, or killed at a point its work reached.
    char done = 'd';
    if (::write(alive[1], &done, 1) == 1) {
      while (::read(release[0], &done, 1) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  ::close(alive[1]);
  ::close(release[0]);
  const bool killed = kill.wait(child, alive[0], victim, release[1]);
  ::close(alive[0]);
  return killed;
}

}  // namespace qv::testing
