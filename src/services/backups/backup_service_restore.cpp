// The restore: a backup is decrypted and checked apart from the live database, and only a copy
// that opens in the store with both chains verifying replaces it, by SQLite's backup API. A
// checked copy is first set down in the work folder with a mark, so that a restore killed on
// its way is finished at the next start: the record files and keys go in before the database.
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "services/backups/backup_service.h"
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

// The folder of a restore under way, in the work folder: the candidate's database, its staged
// files and, once the live store may be replaced by them, the mark that names the database.
constexpr std::string_view PENDING_FOLDER = "restore.pending";
constexpr std::string_view PENDING_MARK = "ready";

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

// The same bytes; a link or anything but a regular file never counts as equal.
bool same_content(const fs::path& target, const fs::path& staged) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(target, error)) &&
         utils::read_binary_file(target.string()) == utils::read_binary_file(staged.string());
}

struct Installed {
  int64_t placed = 0;
  json keys = json::array();  // the names of the keys that came back, placed or already there
};

// Puts the staged record files and keys into the data folder; a file there with other bytes is
// kept aside first. Each file moves by a rename, so a second run after a kill places the rest.
Installed install_files(const fs::path& staged, const fs::path& data_dir) {
  Installed installed;
  std::error_code missing;
  if (!fs::is_directory(staged, missing)) return installed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staged)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), staged);
    if (*relative.begin() == "keys") installed.keys.push_back(relative.generic_string());
    const fs::path target = data_dir / relative;
    utils::create_private_directories(target.parent_path());
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
      if (same_content(target, entry.path())) continue;
      utils::move_aside(target, ".pre_restore");
    }
    fs::rename(entry.path(), target);
    utils::sync_folder(target.parent_path());
    ++installed.placed;
  }
  return installed;
}

// Writes the mark of a restore that is to be finished, naming its checked database, on the
// disk before it answers.
void write_mark(const fs::path& pending, const std::string& database) {
  const fs::path mark = pending / PENDING_MARK;
  utils::UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + mark.string());
  }
  utils::write_all(fd.get(), database);
  if (::fsync(fd.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + mark.string());
  }
  utils::sync_folder(pending);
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
    const fs::path pending = work_dir_ / PENDING_FOLDER;
    // One that a killed process left is finished first, never dropped.
    if (restore_pending()) finish_restore();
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
    write_mark(pending, candidate.database.path.filename().string());
    json answer = {{"success", true},
                   {"backup", preview["backup"]},
                   {"live", preview["live"]},
                   {"missing_count", preview["missing_count"]},
                   {"missing_records", preview["missing_records"]},
                   {"differences", preview["differences"]},
                   {"other_installation", preview["other_installation"]}};
    const json finished = finish_restore();
    if (finished.contains("files_error")) {
      return {{"success", false},
              {"error", "The record files could not be restored; the database is unchanged"},
              {"files_error", finished["files_error"]}};
    }
    answer.update(finished);
    logger()->info("Database restored successfully");
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

json BackupService::finish_restore() const {
  const fs::path pending = work_dir_ / PENDING_FOLDER;
  const fs::path database = pending / utils::read_binary_file((pending / PENDING_MARK).string());
  if (database.parent_path() != pending || !fs::is_regular_file(database)) {
    // Nothing can be finished; kept, it would stop every later restore.
    logger()->error("The restore under way names no database of its own");
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    return {{"files_error", "The restore under way names no database of its own"}};
  }
  const utils::ChainLock chain(db_path_);
  json answer;
  try {
    const Installed installed = install_files(database.string() + ".files", data_dir_);
    answer = {{"files_restored", installed.placed}, {"keys_restored", installed.keys}};
  } catch (const std::exception& e) {
    // The database stays as it was: a restore never leaves it without its record files.
    logger()->error("Restored record files incomplete: {}", e.what());
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    return {{"files_error", e.what()}};
  }
  utils::sqlite::replace_live_database(database.string(), db_path_);
  std::error_code ignored;
  fs::remove(pending / PENDING_MARK, ignored);
  utils::sync_folder(pending);
  fs::remove_all(pending, ignored);
  return answer;
}

bool BackupService::restore_pending() const {
  std::error_code ignored;
  return fs::exists(work_dir_ / PENDING_FOLDER / PENDING_MARK, ignored);
}

}  // namespace qv::services
