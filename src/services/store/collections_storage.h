// The local database shape of automatic collections that lives in invoices.db; for now the
// payment-link columns of invoices and their index.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Schema step of the collections feature, run inside the store's start-up on its connection.
// Never throws: a failing group is logged and the next one runs.
void init_collections_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
