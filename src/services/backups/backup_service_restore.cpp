// The restore: a backup, or a plain copy of a store, is set down apart from the live database
// and checked, and only a copy that opens in the store with its chains verifying replaces it, by
// SQLite's backup API. From the comparison that the confirmation names to the replacement, the
// live store takes no write: the chain lock keeps issues waiting and the write gate refuses every
// other commit, so nothing acknowledged meanwhile is lost. The comparison is made first with the
// store open to writes, and made again under the locks only when anything changed the store since
// (LiveStoreVersion). The checked copy, its number floors raised, is set down in the work folder
// with a mark (PendingRestore), so that a restore killed on its way is finished by the next start
// before the store opens; one that fails here is taken back and its mark removed, since the
// program goes on with the old store. The copy's integrity check runs on a thread of its own
// while its chains are verified and it is compared with the live store, which only read it; its
// verdict is waited for before anything is answered or replaced.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/live_store_version.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_preview.h"
#include "services/backups/sent_records_carry.h"
#include "services/backups/split_archives.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/chain_lock.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"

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

// SQLite's integrity check of a database, on a connection and a thread of its own.
class IntegrityCheck {
 public:
  explicit IntegrityCheck(const fs::path& database)
      : verdict_(std::async(std::launch::async, [path = database.string()] {
          return utils::sqlite::Connection::open_read_only(path).query_value(
              "PRAGMA integrity_check");
        })) {}

  // Waits for the verdict; throws unless the database is whole. Once only.
  void require_whole() {
    json verdict;
    try {
      verdict = verdict_.get();
    } catch (const utils::sqlite::DatabaseError& e) {
      // A page too damaged to walk ends the check with SQLite's error instead of its list.
      const int primary = e.code() & 0xff;
      if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) throw;
      verdict = e.what();
    }
    if (verdict != "ok") {
      throw std::runtime_error("The backup's database is damaged: " +
                               (verdict.is_string() ? verdict.get<std::string>() : verdict.dump()));
    }
  }

 private:
  std::future<json> verdict_;  // its destructor waits for a check never asked for
};

// The decrypted or copied database in a folder of the work folder and, when asked for, the
// folder its record files and keys are staged in; both removed with it.
struct Candidate {
  Candidate(const fs::path& folder, bool with_files)
      : database{BackupService::private_file_beside(folder / "restore", ".db", fd)} {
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
  std::optional<IntegrityCheck> integrity;  // last, so that it ends before the copy is removed
};

// Brings the candidate to the store's layout, starts its integrity check and refuses it unless
// its chains verify: the invoices', and each issuer's events on their own, as the store keeps
// them.
void check_candidate(Candidate& candidate) {
  const std::string path = candidate.database.path.string();
  const StorageService store(path);
  candidate.integrity.emplace(candidate.database.path);
  if (!store.verify_hash_chain()) throw std::runtime_error("The backup's invoice chain is broken");
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(path);
  for (const json& issuer :
       conn.execute("SELECT DISTINCT issuer_nif FROM eventos WHERE origin_device_id = ''").rows) {
    if (!store.verify_event_chain(issuer[0].is_string() ? issuer[0].get<std::string>() : "")) {
      throw std::runtime_error("The backup's event chain is broken");
    }
  }
}

// Runs `step` on the candidate; a refusal names the file the user knows instead of the copy in
// the work folder.
template <typename Step>
auto naming_source(const Candidate& candidate, const fs::path& source, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    std::string text = e.what();
    const std::string copy = candidate.database.path.string();
    for (size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at)) {
      text.replace(at, copy.size(), source.filename().string());
    }
    throw std::runtime_error(text);
  }
}

// Fills a candidate: the database at its path (and its files, when it has a folder for them).
using Unpack = std::function<void(Candidate&)>;

// The live store a restore replaces, and its folders.
struct Site {
  explicit Site(const fs::path& db_path)
      : db(db_path),
        data_dir(fs::absolute(db_path).parent_path()),
        work_dir(backup_work_folder(db_path)) {}
  fs::path db;
  fs::path data_dir;
  fs::path work_dir;
};

void fill_candidate(Candidate& candidate, const Unpack& unpack, const fs::path& source) {
  unpack(candidate);
  if (::fsync(candidate.fd.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write the restored copy");
  }
  candidate.fd.reset();
  naming_source(candidate, source, [&] { check_candidate(candidate); });
}

std::vector<std::string> files_aside(const Site& site, const Candidate& candidate) {
  return files_set_aside(candidate.database.path, candidate.files, site.db);
}

// The split's archives of the candidate's store: those it carries, as summaries, and the first
// one its store names that neither the candidate nor the data folder holds, whose invoices a
// restore would not bring back.
struct ArchiveQuestion {
  json carried = json::array();
  std::vector<std::string> missing;
};

ArchiveQuestion archive_question(const Candidate& candidate, const Site& site) {
  ArchiveQuestion question;
  std::error_code absent;
  if (!candidate.files.empty()) {
    std::vector<fs::path> staged;
    for (fs::directory_iterator it(candidate.files, absent), end; !absent && it != end;
         it.increment(absent)) {
      if (it->is_regular_file() && is_archive_name(it->path().filename().string())) {
        staged.push_back(it->path());
      }
    }
    std::sort(staged.begin(), staged.end());
    for (const fs::path& archive : staged) question.carried.push_back(archive_summary(archive));
  }
  const ArchiveTrail trail = follow_archives(candidate.database.path, [&](const std::string& name) {
    for (const fs::path& folder : {candidate.files, site.data_dir}) {
      std::error_code missing;
      if (!folder.empty() && fs::is_regular_file(folder / name, missing))
        return std::optional(folder / name);
    }
    return std::optional<fs::path>();
  });
  if (trail.lacking) question.missing.push_back(*trail.lacking);
  return question;
}

// The comparison of the candidate with the live store, and in `carry` what the restore would
// carry back, read with it.
json compare(const Candidate& candidate, const Site& site, const fs::path& source,
             std::unique_ptr<SentRecordsCarry>& carry) {
  return naming_source(candidate, source, [&] {
    const ArchiveQuestion archives = archive_question(candidate, site);
    json preview = compare_for_restore(
        candidate.database.path, site.db, source, files_aside(site, candidate), archives.missing,
        documents_missing(candidate.database.path, candidate.files, site.data_dir));
    preview["archives"] = archives.carried;
    carry = std::make_unique<SentRecordsCarry>(candidate.database.path, site.db);
    preview["carried_back"] = carry->answer();
    return preview;
  });
}

// The first comparison of a filled candidate with the live store, once its integrity check
// passed: a damaged candidate is refused as damaged, whatever the comparison made of it.
json compare_whole(Candidate& candidate, const Site& site, const fs::path& source,
                   std::unique_ptr<SentRecordsCarry>& carry) {
  const auto require_whole = [&] {
    naming_source(candidate, source, [&] { candidate.integrity->require_whole(); });
  };
  json preview;
  try {
    preview = compare(candidate, site, source, carry);
  } catch (...) {
    require_whole();
    throw;
  }
  require_whole();
  return preview;
}

json describe(const Site& site, const fs::path& source, const Unpack& unpack, bool with_files) {
  try {
    const utils::UniqueFd work = lock_backup_work_folder(site.work_dir, true);
    Candidate candidate(site.work_dir, with_files);
    fill_candidate(candidate, unpack, source);
    std::unique_ptr<SentRecordsCarry> carry;
    json answer = {{"success", true}};
    answer.update(compare_whole(candidate, site, source, carry));
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Backup not readable: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

// What a comparison asks about, as the refusal of an unconfirmed restore tells it.
std::string question_of(const json& preview) {
  if (const std::string refusal = preview.at("carried_back").value("withheld", "");
      !refusal.empty()) {
    return refusal;
  }
  if (preview.at("other_installation") == true) {
    return "The backup's records are those of another installation";
  }
  if (!preview.at("differences").empty()) {
    return "The live store holds what the backup lacks or holds otherwise";
  }
  if (!preview.at("files_aside").empty()) {
    return "The restore would set aside files that differ from the backup's";
  }
  const json& absent = preview.at("files_missing");
  if (std::any_of(absent.begin(), absent.end(),
                  [](const json& file) { return file.is_string(); })) {
    return "The backup's store names archived invoices that the restore would not bring back";
  }
  if (!absent.empty()) {
    return "The backup's rows keep documents that neither it nor the data folder holds";
  }
  return "Only the confirmation answered for this backup and the live store confirms it";
}

// The live store copied into a new file at `path`, removed again when the copy fails.
void copy_live(const fs::path& live, const fs::path& path) {
  try {
    utils::sqlite::Connection current = utils::sqlite::Connection::open_read_only(live.string());
    utils::sqlite::Connection copy = utils::sqlite::Connection::open(path.string());
    utils::sqlite::backup_database(current, copy);
  } catch (...) {
    utils::sqlite::remove_database_files(path.string());
    throw;
  }
}

json restore(const Site& site, const fs::path& source, std::string_view confirmation,
             const fs::path& keep_copy, const Unpack& unpack, bool with_files) {
  try {
    const utils::UniqueFd work = lock_backup_work_folder(site.work_dir, true);
    // The candidate is unpacked where a restore under way is set down; without the mark it is
    // a leftover like any other.
    const PendingRestore pending_restore(site.db);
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
      const PendingRestore& pending;
      ~Unmarked() {
        std::error_code ignored;
        if (!pending.marked()) fs::remove_all(pending.folder(), ignored);
      }
    } unmarked{pending_restore};
    Candidate candidate(pending, with_files);
    fill_candidate(candidate, unpack, source);

    // Compared while the store goes on; then no invoice is appended and no other write lands
    // until the replacement, and what was compared is what is replaced: a commit or a record
    // file written since, and it is compared again.
    LiveStoreVersion compared(site.db);
    std::unique_ptr<SentRecordsCarry> carry;
    json preview = compare_whole(candidate, site, source, carry);
    const utils::ChainLock chain(site.db);
    const utils::sqlite::WritesClosed gate(site.db.string());
    if (compared.changed()) preview = compare(candidate, site, source, carry);
    // What the agency holds is never lost, whatever was confirmed.
    if (!carry->refusal().empty()) {
      json answer = {{"success", false}, {"error", carry->refusal()}};
      answer.update(preview);
      answer["needs_confirmation"] = false;
      return answer;
    }
    if (!restore_confirmed(preview, confirmation)) {
      json answer = {{"success", false}, {"error", question_of(preview)}};
      answer.update(preview);
      // Asked again, even where nothing differs: a confirmation sent was not this one.
      answer["needs_confirmation"] = true;
      return answer;
    }
    // No number the live store or its record files ever used is handed out again.
    carry_number_floors(
        candidate.database.path, site.db,
        {site.data_dir / BACKUP_FILE_FOLDERS[0], site.data_dir / BACKUP_FILE_FOLDERS[1]});
    // Nor is a record the agency may hold read as never sent, or lost.
    const json carried = carry->carry();
    carry.reset();
    // Under a hub, what the store sent since the copy comes back before it issues again.
    mark_restored_under_hub(candidate.database.path, site.db);
    if (fs::exists(site.db)) {
      utils::sqlite::replace_live_database(site.db.string(), site.db.string() + ".pre_restore");
      if (!keep_copy.empty()) copy_live(site.db, keep_copy);
    }
    pending_restore.mark(candidate.database.path);
    json answer = {{"success", true}};
    for (const char* key :
         {"backup", "live", "missing_count", "missing_records", "differences", "other_installation",
          "archives", "files_missing_count", "files_missing"}) {
      answer[key] = preview.at(key);
    }
    answer["carried_back"] = carried;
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

// The candidate of a plain database file: a copy of its pages.
Unpack copy_of(const fs::path& source) {
  return [source](Candidate& candidate) {
    utils::sqlite::Connection from = utils::sqlite::Connection::open_read_only(source.string());
    utils::sqlite::Connection into =
        utils::sqlite::Connection::open(candidate.database.path.string());
    utils::sqlite::backup_database(from, into);
  };
}

// The candidate of a backup: its database and files decrypted.
Unpack decrypted(const BackupService& service, const fs::path& backup_path,
                 const fs::path& work_dir) {
  return [&service, backup_path, work_dir](Candidate& candidate) {
    service.decrypt_file(
        backup_path, candidate.fd.get(), work_dir,
        candidate.files.empty() ? std::nullopt : std::optional<fs::path>(candidate.files));
  };
}

}  // namespace

json BackupService::describe_backup(const fs::path& backup_path) {
  std::lock_guard serial(backup_mutex_);
  return describe(Site(db_path_), backup_path, decrypted(*this, backup_path, work_dir_), true);
}

json BackupService::restore_backup(const fs::path& backup_path, std::string_view confirmation,
                                   const fs::path& keep_copy) {
  std::lock_guard serial(backup_mutex_);
  // The scheduler is held off meanwhile.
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
  return restore(Site(db_path_), backup_path, confirmation, keep_copy,
                 decrypted(*this, backup_path, work_dir_), true);
}

bool BackupService::restore_pending() const { return PendingRestore(db_path_).marked(); }

json describe_database_file(const fs::path& db_path, const fs::path& source) {
  return describe(Site(db_path), source, copy_of(source), false);
}

json restore_database_file(const fs::path& db_path, const fs::path& source,
                           std::string_view confirmation, const fs::path& keep_copy) {
  return restore(Site(db_path), source, confirmation, keep_copy, copy_of(source), false);
}

}  // namespace qv::services
