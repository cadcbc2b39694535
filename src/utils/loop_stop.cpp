/*
 * Reports progress to the watcher first, then reads the stop token.
 */
#include "utils/loop_stop.h"

namespace qv::utils {

bool LoopStop::ends_after(int64_t done) const {
  if (item_done) item_done(done);
  return stop.stop_requested();
}

}  // namespace qv::utils
