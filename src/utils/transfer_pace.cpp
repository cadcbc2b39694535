/*
 * Counts the bytes moved in a ring of time slices and compares the recent sum with what the rate
 * asks for.
 */
#include "utils/transfer_pace.h"

#include <algorithm>

namespace qv::utils {

// The window is raised to at least SLICES clock ticks, so slice_ is never zero and slice_of can
// divide by it.
TransferPace::TransferPace(std::size_t rate, std::chrono::milliseconds window,
                           Clock::time_point start, Clock::time_point judged_from)
    : rate_(rate),
      slice_(std::max<Clock::duration>(Clock::duration(SLICES), window) / SLICES),
      start_(start),
      judged_from_(judged_from) {}

int64_t TransferPace::slice_of(Clock::time_point now) const {
  return now <= start_ ? 0 : (now - start_) / slice_;
}

void TransferPace::moved(std::size_t bytes, Clock::time_point now) {
  const int64_t index = slice_of(now);
  Slice& slice = slices_[static_cast<std::size_t>(index) % slices_.size()];
  // A different index means the slot still holds an older slice, which is restarted here on reuse.
  if (slice.index != index) slice = Slice{index, 0};
  slice.bytes += bytes;
}

bool TransferPace::too_slow(Clock::time_point now) const {
  if (rate_ == 0 || now < judged_from_ || now <= start_) return false;
  const int64_t newest = slice_of(now);
  uint64_t bytes = 0;
  for (const Slice& slice : slices_) {
    // The current slice is partial: with the whole window before it, the peer is never asked
    // for more than a window's worth.
    if (slice.index >= newest - static_cast<int64_t>(SLICES) && slice.index <= newest) {
      bytes += slice.bytes;
    }
  }
  // With a rate of 1000 and an 8 s window, at 10.5 s slices 2 to 10 count: 8.5 s of traffic
  // against 8000 bytes wanted.
  const auto span = std::min<Clock::duration>(now - start_, slice_ * SLICES);
  const double wanted = static_cast<double>(rate_) * std::chrono::duration<double>(span).count();
  return static_cast<double>(bytes) < wanted;
}

}  // namespace qv::utils
