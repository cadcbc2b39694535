// A connection set for one large write transaction and put back afterwards, so a pooled
// connection does not keep the settings for the next operation.
#pragma once

#include <cstdint>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {

// While it lives, the connection caches up to `kib` KiB of pages (a transaction larger than the
// cache writes changed pages out before its commit and again at it) and keeps its temporary
// files in memory: the statement journal, which holds what each statement of the transaction
// changes so that a refused statement alone is undone, is no file written and read back. The
// commit and its durability are unchanged. Afterwards the previous settings hold again and the
// pages beyond the previous cache are let go. The temporary store changes only when the scope
// is made outside a transaction (never inside one) and drops the connection's temporary tables:
// for connections that hold none.
class BulkWriteScope {
 public:
  BulkWriteScope(Connection& conn, int64_t kib);
  ~BulkWriteScope();
  BulkWriteScope(const BulkWriteScope&) = delete;
  BulkWriteScope& operator=(const BulkWriteScope&) = delete;

 private:
  Connection& conn_;
  int64_t cache_size_;
  int64_t temp_store_;
  bool outside_;  // made outside a transaction: the temporary store was changed
};

}  // namespace qv::utils::sqlite
