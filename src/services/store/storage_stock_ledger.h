// What the writers of a product's quantity on hand share: the reading of a stock quantity for a
// write, and the append of a stock ledger row.
#pragma once

#include <string>

#include "models/number.h"
#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// models::stock_qty of `value`; NULL (and empty text when `blank_is_zero`) read as 0;
// std::invalid_argument naming `what` for anything else that does not read as a finite
// number, so it can never be taken as 0 and wipe the stock.
models::Number checked_stock_qty(const json& value, const char* what, bool blank_is_zero = true);

// One stock_movements row on the caller's open transaction; answers its id.
int64_t insert_stock_movement(utils::sqlite::Connection& conn, const std::string& product_code,
                              const json& quantity_change, const std::string& reason,
                              const std::string& source_type, const std::string& source_id,
                              const json& balance_after);

}  // namespace qv::services
