// The hold under which a file that a backup carries beside the database (a signing key, a record
// file) is written, moved or removed: the database's chain lock, which a restore holds from its
// last comparison of the data folder until the folder holds the restored files, so that a write
// either lands before that comparison (which sees it) or waits until the restore is done; and a
// refusal while a restore killed on its way keeps the store's writes closed, since the start
// that finishes it plans its moves from the folder as it then stands.
#pragma once

#include <filesystem>

#include "utils/chain_lock.h"

namespace qv::utils {

class CarriedFilesWrite {
 public:
  // Waits for the chain lock of the database at `db_path` (ChainLockTimeout after another
  // process held it for the whole time-out); throws std::runtime_error with
  // sqlite::WRITES_CLOSED_MESSAGE, the lock released, while the store's writes are closed.
  explicit CarriedFilesWrite(const std::filesystem::path& db_path);

 private:
  ChainLock chain_;
};

}  // namespace qv::utils
