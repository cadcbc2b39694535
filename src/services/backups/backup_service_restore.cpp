// The restore: a backup is decrypted and checked apart from the live database, and only a copy
// that opens in the store with both chains verifying replaces it, by SQLite's backup API.
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "services/backups/backup_service.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/chain_lock.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

// Removes the candidate and what SQLite left beside it.
struct Discard {
  fs::path path;
  ~Discard() {
    utils::sqlite::remove_database_files(path.string());
    std::error_code ignored;
    fs::remove(path.string() + ".chain.lock", ignored);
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

// The holdings of a data folder that has no database yet.
json no_holdings() { return {{"invoice_count", 0}, {"last_invoice_date", nullptr}}; }

// Puts the staged record files and keys into the data folder; a file there with other bytes is
// kept aside first. Answers how many were put in place.
int64_t install_files(const fs::path& staged, const fs::path& data_dir) {
  int64_t placed = 0;
  std::error_code missing;
  if (!fs::is_directory(staged, missing)) return 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staged)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = data_dir / fs::relative(entry.path(), staged);
    utils::create_private_directories(target.parent_path());
    std::error_code error;
    if (fs::exists(target, error)) {
      if (utils::read_binary_file(target.string()) == utils::read_binary_file(entry.path().string())) continue;
      utils::move_aside(target, ".pre_restore");
    }
    fs::rename(entry.path(), target);
    utils::sync_folder(target.parent_path());
    ++placed;
  }
  return placed;
}

}  // namespace

// The decrypted database in the work folder and, when asked for, the folder its record files
// and keys are staged in; both removed with it.
struct BackupService::Candidate {
  Candidate(const fs::path& work_dir, bool with_files)
      : database{private_file_beside(work_dir / "restore", ".db", fd)} {
    if (with_files) files = database.path.string() + ".files";
  }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() {
    std::error_code ignored;
    if (!files.empty()) fs::remove_all(files, ignored);
  }

  utils::UniqueFd fd;
  Discard database;
  fs::path files;
};

void BackupService::unpack_candidate(const fs::path& backup_path, Candidate& candidate) const {
  decrypt_file(backup_path, candidate.fd.get(), work_dir_,
               candidate.files.empty() ? std::nullopt : std::optional<fs::path>(candidate.files));
  if (::fsync(candidate.fd.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write the restored copy");
  }
  candidate.fd.reset();
  check_candidate(candidate.database.path);
}

json BackupService::describe_backup(const fs::path& backup_path) {
  std::lock_guard serial(backup_mutex_);
  try {
    const utils::UniqueFd work = lock_work_folder(true);
    Candidate candidate(work_dir_, false);
    unpack_candidate(backup_path, candidate);
    return {{"success", true},
            {"backup", holdings(candidate.database.path)},
            {"live", fs::exists(db_path_) ? holdings(db_path_) : no_holdings()}};
  } catch (const std::exception& e) {
    logger()->error("Backup not readable: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

json BackupService::restore_backup(const fs::path& backup_path) {
  std::lock_guard serial(backup_mutex_);
  try {
    const utils::UniqueFd work = lock_work_folder(true);
    Candidate candidate(work_dir_, true);
    unpack_candidate(backup_path, candidate);
    const json backup = holdings(candidate.database.path);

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
    json live = no_holdings();
    if (fs::exists(db_path_)) {
      live = holdings(db_path_);
      utils::sqlite::replace_live_database(db_path_, db_path_ + ".pre_restore");
    }
    utils::sqlite::replace_live_database(candidate.database.path.string(), db_path_);
    json answer = {{"success", true}, {"backup", backup}, {"live", live}};
    try {
      answer["files_restored"] = install_files(candidate.files, data_dir_);
    } catch (const std::exception& e) {
      // The database is back; the record files that could not be put in place are told.
      logger()->error("Restored record files incomplete: {}", e.what());
      answer["files_error"] = e.what();
    }
    logger()->info("Database restored successfully");
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

}  // namespace qv::services
