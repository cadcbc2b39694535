/*
 * Feeds TransferPace a scripted list of byte counts and asks at chosen moments whether the
 * transfer is too slow, with a window of 10 seconds throughout. Moves and verdicts are merged by
 * time, so both lists of a case must be in ascending order.
 */
#include "utils/transfer_pace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::utils {
namespace {

using std::chrono::milliseconds;

// Transfers with bytes moved at given times, and what the pace says at given times: the time
// points are made up, so no clock runs.
TEST(TransferPaceTest, JudgesTheLastWindow) {
  struct Case {
    const char* name;
    std::size_t rate;
    int judged_from_ms;
    std::vector<std::pair<int, std::size_t>> moves;  // (ms, bytes)
    std::vector<std::pair<int, bool>> verdicts;      // (ms, too slow)
  };
  // Worked numbers for the stall case at 1000 bytes a second: at 17000 ms nothing has moved since
  // 5000, so the last ten seconds hold 0 bytes and it is too slow. At 26000 ms they hold the moves
  // of 20000 and 25000, 10000 bytes, which just meets the rate.
  const Case cases[] = {
      {"no rate: never too slow", 0, 0, {}, {{0, false}, {60000, false}}},
      {"nothing judged before its time", 1000, 5000, {}, {{4999, false}, {5000, true}}},
      {"steady above the rate, long past the first window",
       1000,
       0,
       [] {
         std::vector<std::pair<int, std::size_t>> moves;
         // 400 bytes every 250 ms make 1600 a second.
         for (int ms = 0; ms <= 60000; ms += 250) moves.emplace_back(ms, 400);
         return moves;
       }(),
       {{1000, false}, {30000, false}, {60000, false}}},
      {"a fast start earns nothing once its window has passed",
       1000,
       0,
       {{0, 1000000}},
       {{9000, false}, {11300, true}}},
      {"dribbling below the rate",
       1000,
       0,
       [] {
         std::vector<std::pair<int, std::size_t>> moves;
         for (int ms = 0; ms <= 20000; ms += 1000) moves.emplace_back(ms, 500);
         return moves;
       }(),
       {{15000, true}, {20000, true}}},
      {"shorter than a window: judged over the time since the start",
       1000,
       0,
       {{0, 2500}},
       {{2000, false}, {2600, true}}},
      {"a stall after a steady start, then steady again",
       1000,
       0,
       {{0, 5000}, {5000, 5000}, {20000, 5000}, {25000, 5000}},
       {{9000, false}, {17000, true}, {26000, false}}},
  };
  // An hour past the clock's epoch, so a time one window before the start is still positive.
  const auto start = TransferPace::Clock::time_point(std::chrono::hours(1));
  const auto at = [&](int ms) { return start + milliseconds(ms); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPace pace(c.rate, milliseconds(10000), start, at(c.judged_from_ms));
    std::size_t next_move = 0;
    for (const auto& [ms, slow] : c.verdicts) {
      // Moves at the very moment of a verdict are counted before it is asked for.
      while (next_move < c.moves.size() && c.moves[next_move].first <= ms) {
        pace.moved(c.moves[next_move].second, at(c.moves[next_move].first));
        ++next_move;
      }
      EXPECT_EQ(pace.too_slow(at(ms)), slow) << "at " << ms << " ms";
    }
  }
}

}  // namespace
}  // namespace qv::utils
