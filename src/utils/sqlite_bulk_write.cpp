/*
 * Raises a connection's page cache for one bulk write and, on destruction, puts back the size read
 * before the change.
 */
#include "utils/sqlite_bulk_write.h"

#include <string>

#include "utils/logging.h"

namespace qv::utils::sqlite {

BulkWriteScope::BulkWriteScope(Connection& conn, int64_t kib)
    : conn_(conn),
      cache_size_(conn.query_value("PRAGMA cache_size").get<int64_t>()),
      temp_store_(conn) {
  // A negative size counts KiB, a positive one pages.
  conn_.execute("PRAGMA cache_size=" + std::to_string(-kib));
}

BulkWriteScope::~BulkWriteScope() {
  try {
    // The value goes back with the sign it was read with: -2000 stays KiB, 500 stays pages.
    conn_.execute("PRAGMA cache_size=" + std::to_string(cache_size_));
  } catch (const DatabaseError& error) {
    get_logger("utils.sqlite_bulk_write")
        ->error("connection settings not restored: {}", error.what());
  }
}

}  // namespace qv::utils::sqlite
