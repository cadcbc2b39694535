// How the bridge reads the values the page passes and the stored records it shows (the value
// readers of utils/json_values, which the agent tools share), and the answer of a stored list.
#pragma once

#include "utils/json_fwd.h"
#include "utils/json_values.h"

namespace qv::api {

using utils::field;
using utils::list_or_empty;
using utils::number_or_zero;
using utils::object_or_empty;
using utils::text_or_empty;
using utils::text_or_none;
using utils::to_id;

// {ok: true, rows}: a store's list made JSON-safe; an answer that is not a list gives [].
json rows_answer(json rows);

}  // namespace qv::api
