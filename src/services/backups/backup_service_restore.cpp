// The restore: a backup is decrypted and checked apart from the live database, and only a copy
// that opens in the store with both chains verifying replaces it, by SQLite's backup API. A
// checked copy is first set down in the work folder with a mark (PendingRestore), so that a
// restore killed on its way is finished by the next start before the store opens; one that
// fails here is taken back and its mark removed, since the program goes on with the old store.
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_preview.h"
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
    json answer = {{"success", true}};
    answer.update(compare_for_restore(candidate.database.path, db_path_, backup_path));
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Backup not readable: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

json BackupService::restore_backup(const fs::path& backup_path, std::string_view confirmation) {
  std::lock_guard serial(backup_mutex_);
  try {
    const utils::UniqueFd work = lock_work_folder(true);
    // The candidate is unpacked where a restore under way is set down; without the mark it is
    // a leftover like any other.
    const PendingRestore pending_restore(db_path_);
    const fs::path pending = pending_restore.folder();
    // One that a killed process left is the start's to finish, never dropped or run over.
    if (pending_restore.marked()) {
      throw std::runtime_error(
          "A restore interrupted earlier is finished when the program starts: start it again");
    }
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    utils::create_private_directories(pending);
    // However the restore ends, nothing of it stays unless it is marked to be finished.
    struct Unmarked {
      const BackupService& service;
      fs::path folder;
      ~Unmarked() {
        std::error_code ignored;
        if (!service.restore_pending()) fs::remove_all(folder, ignored);
      }
    } unmarked{*this, pending};
    Candidate candidate(pending, true);
    unpack_candidate(backup_path, candidate);
    json preview = compare_for_restore(candidate.database.path, db_path_, backup_path);
    if (!restore_confirmed(preview, confirmation)) {
      json answer = {{"success", false},
                     {"error", preview["other_installation"] == true
                                   ? "The backup's records are those of another installation"
                                   : "The live store holds what the backup lacks or holds older"}};
      answer.update(preview);
      return answer;
    }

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
    // No number the live store or its record files ever used is handed out again.
    carry_number_floors(candidate.database.path, db_path_,
                        {data_dir_ / BACKUP_FILE_FOLDERS[0], data_dir_ / BACKUP_FILE_FOLDERS[1]});

    if (fs::exists(db_path_)) {
      utils::sqlite::replace_live_database(db_path_, db_path_ + ".pre_restore");
    }
    pending_restore.mark(candidate.database.path);
    json answer = {{"success", true},
                   {"backup", preview["backup"]},
                   {"live", preview["live"]},
                   {"missing_count", preview["missing_count"]},
                   {"missing_records", preview["missing_records"]},
                   {"differences", preview["differences"]},
                   {"other_installation", preview["other_installation"]}};
    json finished;
    try {
      finished = pending_restore.finish(false);
    } catch (const RestoreFilesError& e) {
      return {{"success", false},
              {"error", "The record files could not be restored; the database is unchanged"},
              {"files_error", e.what()}};
    }
    answer.update(finished);
    logger()->info("Database restored successfully");
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

bool BackupService::restore_pending() const { return PendingRestore(db_path_).marked(); }

}  // namespace qv::services
