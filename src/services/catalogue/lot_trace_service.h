// The trace of a lot: the lines of posted supplier delivery notes that brought it in and the
// lines of delivered or invoiced sales delivery notes that took it out. Reads only.
#pragma once

#include <cstddef>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

namespace lot_trace_service {

inline constexpr std::size_t LOT_MAX = 40;
inline constexpr int64_t ROW_LIMIT = 500;

// The LIKE pattern (escape character "\") that finds the text anywhere in a lot, its "%" and
// "_" taken literally.
std::string like_pattern(const std::string& lot);

// {ok, lot, incoming, outgoing}, oldest first, at most ROW_LIMIT rows each; {ok: false,
// lot_required} for a blank text. The text is trimmed and cut to LOT_MAX characters.
json trace_lot(const StorageService& storage, const json& lot);

}  // namespace lot_trace_service

}  // namespace qv::services
