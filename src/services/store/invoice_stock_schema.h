// The stock step of issued invoices as the store keeps it: invoices.stock_step is "pending" from
// the moment an invoice that moves stock is stored until the one transaction that moves its
// stock sets it to "done"; NULL on every other row, which owes nothing.
#pragma once

#include <string_view>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

inline constexpr std::string_view STOCK_STEP_PENDING = "pending";
inline constexpr std::string_view STOCK_STEP_DONE = "done";

// Adds invoices.stock_step and the index of the pending rows when missing, on the start-up's
// connection. Does not commit.
void init_invoice_stock_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
