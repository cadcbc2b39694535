// What a recurring template's generation writes, on the caller's connection: the move of its
// dates that claims a due period and the history row of the invoice it made. Given to the issue
// as its row link, both are committed with the invoice or not at all.
#pragma once

#include <cstdint>

#include "services/store/row_link.h"
#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::recurring_generations {

// Writes the template's last_generated_date and next_generation_date of `to`, only while its
// next_generation_date is still the one in `from`; false when it held another.
bool move_dates(utils::sqlite::Connection& conn, int64_t recurring_id, const json& from,
                const json& to);

// The history row of `invoice_id` made from the template; its id.
int64_t record(utils::sqlite::Connection& conn, int64_t recurring_id, int64_t invoice_id);

// The link of a due template: its dates moved from `from` to `to` and the stored
// invoice recorded in its history. Throws std::runtime_error (the issue stores nothing) when
// another run moved the dates first.
RowLink issued_from(int64_t recurring_id, json from, json to);

}  // namespace qv::services::recurring_generations
