#include "utils/sqlite_memory_temp_store.h"

#include <string>

#include "utils/logging.h"

namespace qv::utils::sqlite {

// The temporary store's setting that keeps its files in memory.
constexpr int64_t IN_MEMORY = 2;

MemoryTempStore::MemoryTempStore(Connection& conn)
    : conn_(conn),
      previous_(conn.query_value("PRAGMA temp_store").get<int64_t>()),
      changed_(!conn.in_transaction() && previous_ != IN_MEMORY) {
  if (changed_) conn_.execute("PRAGMA temp_store=MEMORY");
}

MemoryTempStore::~MemoryTempStore() {
  // A connection left in a transaction is not pooled again; it closes with the setting.
  if (!changed_ || conn_.in_transaction()) return;
  try {
    conn_.execute("PRAGMA temp_store=" + std::to_string(previous_));
  } catch (const DatabaseError& error) {
    get_logger("utils.sqlite")->error("temporary store not restored: {}", error.what());
  }
}

}  // namespace qv::utils::sqlite
