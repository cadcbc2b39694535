// Timing helpers the benchmarks share.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of a few runs, in seconds.
template <class Run>
double best_of(int runs, Run run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// One run of `work` in a child process of its own: its wall time and its peak resident set.
struct ChildFigure {
  double seconds = 0;
  long peak_kib = 0;
};

inline ChildFigure measure_in_child(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const auto start = Clock::now();
    work();
    const double seconds = seconds_since(start);
    (void)!write(fds[1], &seconds, sizeof seconds);
    _exit(0);
  }
  close(fds[1]);
  ChildFigure figure;
  (void)!read(fds[0], &figure.seconds, sizeof figure.seconds);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  figure.peak_kib = usage.ru_maxrss;
  return figure;
}

}  // namespace qv::bench
