// The tables of the exchange-rate service: the cache of the ECB's euro reference rates and the
// rates the user types.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Creates fx_rates and fx_manual_rates when missing, on the start-up's connection. Never
// throws: a failure is logged and the start-up goes on. Does not commit.
void init_fx_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
