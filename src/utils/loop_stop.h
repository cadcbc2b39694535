// What a long loop over many items (rows, files, records) asks before each of them: whether
// the program's ending asked it to stop, so that the item in hand is finished whole and the
// next one is not begun.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

namespace qv::utils {

struct LoopStop {
  // The ending's stop; a default token never asks.
  std::stop_token stop;
  // When given, hears the count of items finished so far each time the question is asked (a
  // caller's own watch of the loop).
  std::function<void(int64_t done)> item_done;

  // Before the next item, `done` being finished: tells item_done, then answers whether the loop
  // ends here.
  bool ends_after(int64_t done) const;
};

}  // namespace qv::utils
