// The bridge's side of long work that the shutdown stops: the question a member's loop asks
// before each item, and the answer of an export ended before it placed its file.
#pragma once

#include <stop_token>

#include "utils/json_fwd.h"
#include "utils/loop_stop.h"

namespace qv::api {

// The loop's question: the shutdown's stop (AppApi's own stop source).
utils::LoopStop long_work_stop(const std::stop_source& stopping);

// {ok: false, reason: "stopped", stopped: true}: the work ended before its first step (no file
// was placed, nothing was stored).
json stopped_export();

}  // namespace qv::api
