/*
 * Takes the database's chain lock first and only then tests whether writes are closed, so the
 * answer holds under the lock.
 */
#include "utils/carried_files_gate.h"

#include <stdexcept>
#include <string>

#include "utils/sqlite_write_gate.h"

namespace qv::utils {

CarriedFilesWrite::CarriedFilesWrite(const std::filesystem::path& db_path) : chain_(db_path) {
  if (sqlite::writes_closed(db_path.string())) {
    throw std::runtime_error(std::string(sqlite::WRITES_CLOSED_MESSAGE));
  }
}

}  // namespace qv::utils
