// Timing helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "bench_child.h"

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
  const Phase phase = in_child([&] {
    const auto start = Clock::now();
    work();
    return seconds_since(start) * 1000.0;
  });
  return {phase.ms / 1000.0, phase.peak_kb};
}

}  // namespace qv::bench
