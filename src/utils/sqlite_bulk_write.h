// A connection set for one large write transaction and put back afterwards, so a pooled
// connection does not keep the settings for the next operation.
#pragma once

#include <cstdint>

#include "utils/sqlite_db.h"
#include "utils/sqlite_memory_temp_store.h"

namespace qv::utils::sqlite {

// While it lives, the connection caches up to `kib` KiB of pages (a transaction larger than the
// cache writes changed pages out before its commit and again at it) and keeps its temporary
// files in memory: the statement journal, which holds what each statement of the transaction
// changes so that a refused statement alone is undone, is no file written and read back. The
// commit and its durability are unchanged. Afterwards the previous settings hold again and the
// pages beyond the previous cache are let go. The temporary store is as MemoryTempStore keeps
// it.
class BulkWriteScope {
 public:
  BulkWriteScope(Connection& conn, int64_t kib);
  ~BulkWriteScope();
  BulkWriteScope(const BulkWriteScope&) = delete;
  BulkWriteScope& operator=(const BulkWriteScope&) = delete;

 private:
  Connection& conn_;
  int64_t cache_size_;
  MemoryTempStore temp_store_;
};

}  // namespace qv::utils::sqlite
