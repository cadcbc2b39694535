// A step written inside another write's transaction: the row that write stored and what refers
// to it are committed together or not at all.
#pragma once

#include <cstdint>
#include <functional>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Runs on a connection inside its open transaction, given the id of the row just stored; what
// it raises rolls the transaction back.
using RowLink = std::function<void(utils::sqlite::Connection& conn, int64_t row_id)>;

}  // namespace qv::services
