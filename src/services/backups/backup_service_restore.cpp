// The restore: a backup is decrypted and checked apart from the live database, and only a copy
// that opens in the store with both chains verifying replaces it, by SQLite's backup API.
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "services/backups/backup_service.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

// Removes the candidate and what SQLite left beside it.
struct Discard {
  fs::path path;
  ~Discard() {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm", ".chain.lock"}) {
      fs::remove(path.string() + suffix, ignored);
    }
  }
};

// Brings the candidate to the store's layout and refuses it unless it is whole and both of its
// chains verify.
void check_candidate(const fs::path& candidate) {
  {
    const StorageService store(candidate.string());
    if (!store.verify_hash_chain())
      throw std::runtime_error("The backup's invoice chain is broken");
    if (!store.verify_event_chain()) throw std::runtime_error("The backup's event chain is broken");
  }
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(candidate.string());
  const json verdict = conn.query_value("PRAGMA integrity_check");
  if (verdict != "ok") {
    throw std::runtime_error("The backup's database is damaged: " +
                             (verdict.is_string() ? verdict.get<std::string>() : verdict.dump()));
  }
}

}  // namespace

json BackupService::restore_backup(const fs::path& backup_path) {
  std::lock_guard serial(backup_mutex_);
  try {
    utils::UniqueFd fd;
    Discard candidate{private_file_beside(db_path_, ".db", fd)};
    decrypt_file(backup_path, fd.get(), fs::path(db_path_).parent_path());
    if (::fsync(fd.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot write the restored copy");
    }
    fd.reset();
    check_candidate(candidate.path);

    const bool was_busy = [&] {
      std::lock_guard hold(mutex_);
      return std::exchange(is_busy_, true);
    }();
    struct Unbusy {
      BackupService& service;
      bool was_busy;
      ~Unbusy() {
        if (!was_busy) service.set_busy(false);
      }
    } unbusy{*this, was_busy};
    const utils::ChainLock chain(db_path_);
    if (fs::exists(db_path_)) {
      utils::sqlite::replace_live_database(db_path_, db_path_ + ".pre_restore");
    }
    utils::sqlite::replace_live_database(candidate.path.string(), db_path_);
    logger()->info("Database restored successfully");
    return {{"success", true}};
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

}  // namespace qv::services
