// The program's one source of "now": the system clock, which tests replace with a fake one.
#pragma once

#include <chrono>

namespace qv::utils {

// The current instant; the system clock unless a ScopedFakeClock is in force.
std::chrono::system_clock::time_point now_utc();

// Replaces the clock of the whole process (every thread) for its lifetime; the previous clock
// (the system one, or an enclosing fake) comes back when it is destroyed. Fakes nest: they must
// end in the reverse order of their creation.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(std::chrono::system_clock::time_point instant);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  void set(std::chrono::system_clock::time_point instant);
  void advance(std::chrono::system_clock::duration delta);

 private:
  friend std::chrono::system_clock::time_point now_utc();

  std::chrono::system_clock::time_point instant_;  // guarded by the module's clock mutex
  ScopedFakeClock* previous_;
};

}  // namespace qv::utils
