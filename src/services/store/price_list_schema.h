// Customer price lists: their tables in the store's database.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Creates price_lists and price_list_items when missing and adds customers.price_list_id when
// PRAGMA table_info does not list it; does not commit. Every error propagates.
void init_price_list_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
