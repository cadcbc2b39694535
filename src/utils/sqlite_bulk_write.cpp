#include "utils/sqlite_bulk_write.h"

#include <string>

#include "utils/logging.h"

namespace qv::utils::sqlite {

BulkWriteScope::BulkWriteScope(Connection& conn, int64_t kib)
    : conn_(conn),
      cache_size_(conn.query_value("PRAGMA cache_size").get<int64_t>()),
      temp_store_(conn.query_value("PRAGMA temp_store").get<int64_t>()),
      outside_(!conn.in_transaction()) {
  // A negative size counts KiB, a positive one pages.
  conn_.execute("PRAGMA cache_size=" + std::to_string(-kib));
  if (outside_) conn_.execute("PRAGMA temp_store=MEMORY");
}

BulkWriteScope::~BulkWriteScope() {
  try {
    conn_.execute("PRAGMA cache_size=" + std::to_string(cache_size_));
    if (outside_ && !conn_.in_transaction())
      conn_.execute("PRAGMA temp_store=" + std::to_string(temp_store_));
  } catch (const DatabaseError& error) {
    get_logger("utils.sqlite_bulk_write")
        ->error("connection settings not restored: {}", error.what());
  }
}

}  // namespace qv::utils::sqlite
