/*
 * Checks that now_utc() follows the system clock until a ScopedFakeClock exists, then the
 * innermost fake, and that leaving a scope brings back the time before it.
 */
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::utils {
namespace {

using namespace std::chrono;

constexpr system_clock::time_point instant(seconds since_epoch) {
  return system_clock::time_point{since_epoch};
}

// Two real readings bracket the call, so no tolerance is needed.
TEST(ClockTest, SystemClockWhenNotFaked) {
  const auto before = system_clock::now();
  const auto now = now_utc();
  EXPECT_LE(before, now);
  EXPECT_LE(now, system_clock::now());
}

TEST(ClockTest, FakeIsSetAdvancedNestedAndRestored) {
  const auto before = system_clock::now();
  {
    ScopedFakeClock outer(instant(seconds{1'000'000}));
    EXPECT_EQ(now_utc(), instant(seconds{1'000'000}));
    outer.advance(milliseconds{1500});
    EXPECT_EQ(now_utc(), instant(seconds{1'000'000}) + milliseconds{1500});
    {
      ScopedFakeClock inner(instant(seconds{5}));
      EXPECT_EQ(now_utc(), instant(seconds{5}));
      inner.set(instant(seconds{7}));
      EXPECT_EQ(now_utc(), instant(seconds{7}));
    }
    // The outer fake returns with its advance intact, at 1,000,001.5 seconds; setting the inner
    // one did not touch it.
    EXPECT_EQ(now_utc(), instant(seconds{1'000'000}) + milliseconds{1500});
  }
  EXPECT_GE(now_utc(), before);
}

TEST(ClockTest, FakeIsSeenByOtherThreads) {
  ScopedFakeClock fake(instant(seconds{42}));
  system_clock::time_point seen;
  std::thread reader([&] { seen = now_utc(); });
  // The join orders the write to seen before the read below.
  reader.join();
  EXPECT_EQ(seen, instant(seconds{42}));
}

}  // namespace
}  // namespace qv::utils
