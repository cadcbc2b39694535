/*
 * Answers the current instant from the innermost fake clock, or from the system clock when there
 * is none. Each fake remembers the one before it, so the live fakes form a stack with the hook
 * pointing at its top.
 */
#include "utils/clock.h"

#include <mutex>

namespace qv::utils {
namespace {

// Background threads read the clock too, so the hook is process-wide behind a mutex.
struct ClockHook {
  std::mutex mutex;
  ScopedFakeClock* current = nullptr;  // guarded by mutex
};

ClockHook& hook() {
  static ClockHook instance;
  return instance;
}

}  // namespace

std::chrono::system_clock::time_point now_utc() {
  ClockHook& h = hook();
  std::lock_guard lock(h.mutex);
  // Read under the mutex that the fake's destructor also takes, so the fake cannot end between the
  // test and the read.
  if (h.current != nullptr) return h.current->instant_;
  return std::chrono::system_clock::now();
}

ScopedFakeClock::ScopedFakeClock(std::chrono::system_clock::time_point instant)
    : instant_(instant) {
  ClockHook& h = hook();
  std::lock_guard lock(h.mutex);
  previous_ = h.current;
  h.current = this;
}

ScopedFakeClock::~ScopedFakeClock() {
  ClockHook& h = hook();
  std::lock_guard lock(h.mutex);
  h.current = previous_;
}

void ScopedFakeClock::set(std::chrono::system_clock::time_point instant) {
  std::lock_guard lock(hook().mutex);
  instant_ = instant;
}

void ScopedFakeClock::advance(std::chrono::system_clock::duration delta) {
  std::lock_guard lock(hook().mutex);
  instant_ += delta;
}

}  // namespace qv::utils
