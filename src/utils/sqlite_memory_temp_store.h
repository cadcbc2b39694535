// A connection keeping its temporary files in memory for a while, put back afterwards so that a
// pooled connection does not keep the setting for the next operation.
#pragma once

#include <cstdint>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {

// While it lives, the connection keeps its temporary files in memory: above all the statement
// journal, which holds what each statement of a transaction changes so that a refused statement
// alone is undone, and which SQLite otherwise spills past 64 KiB to a file created, written and
// deleted within the transaction. Only for transactions whose statements change little. The
// setting changes only when the scope is made outside a transaction (never inside one) and
// drops the connection's temporary tables: for connections that hold none.
class MemoryTempStore {
 public:
  explicit MemoryTempStore(Connection& conn);
  ~MemoryTempStore();
  MemoryTempStore(const MemoryTempStore&) = delete;
  MemoryTempStore& operator=(const MemoryTempStore&) = delete;

 private:
  Connection& conn_;
  int64_t previous_;
  bool changed_;  // made outside a transaction: the setting was changed
};

}  // namespace qv::utils::sqlite
