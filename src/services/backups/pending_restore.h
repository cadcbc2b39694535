// A restore set down in the backup work folder and its finishing. The checked copy of the
// database and the record files and keys it brings wait there under a mark until they are in
// place: the files first, each by a rename that a run after a kill repeats or skips, then the
// database. A finish that fails takes back the files it placed, so the data folder stays the
// one of the store it holds. Nothing here needs the backup password: the folder holds the
// decrypted copy that was checked before it was marked.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/backups/restore_preview.h"
#include "utils/json_fwd.h"
#include "utils/unique_fd.h"

namespace qv::services {

// The record files or keys could not be put in place; those placed were taken back and the
// database is unchanged.
class RestoreFilesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files of the data folder of the live store `live` that a restore of the database
// `database` and of the files staged in `staged` (a folder that may not exist) would move aside:
// each holding other bytes than the staged file of its name, in name order, then each signed
// record file no staged file replaces under a number the database holds as another record (the
// replaced store's record), then each e-invoice or signature no staged file replaces named after
// a record of the database that the live store does not hold under that name. Their paths in
// the data folder.
std::vector<std::string> files_set_aside(const std::filesystem::path& database,
                                         const std::filesystem::path& staged,
                                         const std::filesystem::path& live);

// The documents the rows of the restored `database` keep (received originals and attachments,
// contracts' PDFs, quotes' signed PDFs, remittance files) that neither `staged` (a folder that
// may not exist) nor `data_dir` holds, which their readers would not find once it is restored.
// Column by column, in the database's row order.
std::vector<MissingDocument> documents_missing(const std::filesystem::path& database,
                                               const std::filesystem::path& staged,
                                               const std::filesystem::path& data_dir);

// Whether a file of the carried folders so named is a copy set aside ("<name>.pre_restore",
// "<name>.pre_restore-2" by a restore, "<name>.orphan-<time>" by a new own key): kept for the
// user, never one of the store's own files, so no backup carries it and no restore places it.
bool is_set_aside_name(std::string_view name);

// The backup work folder ("<data folder>/.backup_work") of the database at `db_path`.
std::filesystem::path backup_work_folder(const std::filesystem::path& db_path);

// The work folder's lock, held by every backup, restore and finishing, across processes:
// waits for another holder, or with `wait` false answers an invalid descriptor while one holds
// it. Creates the folder when it is missing.
utils::UniqueFd lock_backup_work_folder(const std::filesystem::path& work_dir, bool wait);
// The file of that lock in `work_dir`.
std::filesystem::path backup_work_lock(const std::filesystem::path& work_dir);

// The restore under way of one database; hold the work folder's lock around each call that
// changes it.
class PendingRestore {
 public:
  explicit PendingRestore(const std::filesystem::path& db_path);

  // "restore.pending" in the work folder: where a restore unpacks its candidate.
  const std::filesystem::path& folder() const { return folder_; }
  // Whether a restore is marked to be finished.
  bool marked() const;
  // Marks `database` (a file directly in folder(), its record files and keys staged in
  // "<database>.files") to be finished: the live store's writes are kept closed first
  // (utils::sqlite::WritesClosed::keep_closed), past a kill of this process, until the restore
  // is finished or given up; then the mark is written aside and renamed into place, on the disk
  // when this returns.
  void mark(const std::filesystem::path& database) const;

  // Removes the mark and syncs the folder, so that the rest of it is a leftover; throws when the
  // mark cannot be removed.
  void unmark() const;

  // Puts the staged files, then the database, in place and removes the folder, its mark first,
  // then opens the writes the mark kept closed: {files_restored, keys_restored,
  // files_aside_count, files_aside, set_aside} (files_aside as files_set_aside names them when
  // this finish plans the moves, set_aside [{file, kept_as}] each with the name it now has);
  // a mark that
  // cannot be removed is a failure. Runs under the chain lock and the closed write gate of the
  // live store, whichever road calls it (the program's restore, or the start after a kill). On a
  // failure the files placed are taken back, the live database is unchanged, and RestoreFilesError
  // (the files) or the database's error is thrown; with `keep_on_failure` the folder keeps its mark
  // for a later attempt, else it is removed, its mark first. A mark that names no database of
  // the folder cannot be finished: what it placed is taken back, the folder removed and
  // std::runtime_error thrown. A take-back that fails keeps the folder and its mark, and the
  // error names the files left in place.
  json finish(bool keep_on_failure) const;
  // Whether the plan of the moves is there but cannot be read as one: such a restore can be
  // neither finished nor taken back.
  bool plan_damaged() const;

 private:
  std::filesystem::path db_path_;
  std::filesystem::path data_dir_;
  std::filesystem::path folder_;
};

// What the start did with a restore that a killed process left.
struct InterruptedRestore {
  enum class Outcome { none, finished, dropped, kept };
  struct SetAside {
    std::string file;
    std::string kept_as;
    bool operator==(const SetAside&) const = default;
  };
  Outcome outcome = Outcome::none;
  std::filesystem::path folder;  // the pending restore's folder
  std::string error;             // why it was dropped or could not be finished
  // What a finished one set aside, as its finish found the data folder (each also logged).
  std::vector<SetAside> set_aside;
};

// Run by the start before anything opens the store: finishes a marked restore of `db_path`, or
// drops one that names no database; an unmarked folder (what a kill left before its mark or
// after dropping it) is removed, and writes a restore kept closed are opened again, under the
// work folder's lock. `kept`: it could not be finished now
// (the files placed were taken back as far as they could be, the live database is unchanged) and
// waits, marked, for the next start; nothing may open the store meanwhile.
InterruptedRestore finish_interrupted_restore(const std::filesystem::path& db_path);

}  // namespace qv::services
