// Customer price lists: their tables in the store's database.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Creates price_lists and price_list_items when missing and adds customers.price_list_id (an
// operational error of an existing column ignored); does not commit. Other errors propagate.
void init_price_list_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
