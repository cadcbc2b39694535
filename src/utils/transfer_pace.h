// The pace of one transfer on a connection (a body arriving, an answer leaving): whether it still
// moves at a minimum number of bytes a second over a sliding window, so a peer that keeps
// sending or reading slowly is served to the end while one that stalls or dribbles is cut off.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::utils {

class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` bytes a second (0: never too slow) over each `window`, counted from `start` and
  // judged from `judged_from` on; while less than a window has passed since `start`, the time
  // since `start` is the window.
  TransferPace(std::size_t rate, std::chrono::milliseconds window, Clock::time_point start,
               Clock::time_point judged_from);

  void moved(std::size_t bytes, Clock::time_point now);
  // Fewer bytes moved over the last window than the rate asks for (to within an eighth of a
  // window, in the peer's favour).
  bool too_slow(Clock::time_point now) const;

 private:
  // A window is this many slices; the slices of the last window and the current one are kept.
  static constexpr std::size_t SLICES = 8;
  struct Slice {
    int64_t index = -1;  // which slice of the time since `start`
    uint64_t bytes = 0;
  };
  int64_t slice_of(Clock::time_point now) const;

  std::size_t rate_;
  Clock::duration slice_;
  Clock::time_point start_;
  Clock::time_point judged_from_;
  std::array<Slice, SLICES + 1> slices_{};
};

}  // namespace qv::utils
