/*
 * Copies the live database and the record files beside it into one encrypted ".qvb" file, on
 * request or once the application has been idle long enough. create_backup is the single path: it
 * takes the process's mutex, then the work folder's lock, clears leftovers, snapshots the store,
 * gathers the other files, encrypts, uploads if configured and trims old backups. The scheduler
 * thread calls that same path after should_idle_backup agrees. mutex_ covers the credential,
 * callback and timing fields, scheduler_mutex_ the thread's state; both are held briefly, never
 * during a backup's work.
 */
#include "services/backups/backup_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_preview.h"
#include "services/store/storage_schema.h"
#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

std::string two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "%Y%m%d_%H%M%S" of a local wall-clock time.
std::string stamp(const utils::DateTime& t) {
  std::string year = std::to_string(t.year);
  // Fixed widths keep the parts readable without separators: 7 March 2025, 09:05:02 gives
  // "20250307_090502", and a year 987 would be written "0987".
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  return year + two(t.month) + two(t.day) + "_" + two(t.hour) + two(t.minute) + two(t.second);
}

// A value that is no string reads as empty, so callers need to test only for the empty case.
std::string setting_text(const config::SecureConfig& settings, std::string_view key) {
  const json value = settings.get(std::string(key), "");
  return value.is_string() ? utils::strip(value.get<std::string>()) : std::string();
}

std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

constexpr std::string_view BACKUP_PREFIX = "quorvanta_backup_";

// A temporary of the backup folder: a ".qvb" being written.
bool is_backup_temporary(const std::string& name) {
  // The leading dot sets these apart from complete backups: is_backup_name refuses hidden names,
  // so no file can be both.
  return name.starts_with("." + std::string(BACKUP_PREFIX)) && name.ends_with(".qvb");
}

// A snapshot or restore temporary that earlier versions left beside the database:
// ".<db name>.XXXXXX.db" and ".restore.XXXXXX.gz".
bool is_old_temporary(const std::string& name, const std::string& db_name) {
  // The 7 is a dot and six characters. For a database "invoices.db" the stem ".invoices.db" has
  // 12, so only names of 12 + 7 + 3 = 22 characters match. The size is compared first, which also
  // keeps the index into `name` within range.
  const auto mkstemp_form = [&](const std::string& stem, std::string_view suffix) {
    return name.size() == stem.size() + 7 + suffix.size() && name.starts_with(stem) &&
           name[stem.size()] == '.' && name.ends_with(suffix);
  };
  return mkstemp_form("." + db_name, ".db") || mkstemp_form(".restore", ".gz");
}

// Takes a file or a whole folder. Errors are logged instead of thrown, so one entry that cannot be
// removed does not end the caller's loop.
void remove_logged(const fs::path& path) {
  std::error_code error;
  if (fs::remove_all(path, error) == static_cast<std::uintmax_t>(-1) || error) {
    logger()->warn("Could not remove the leftover {}: {}", path.string(), error.message());
  } else {
    logger()->info("Removed the leftover {}", path.filename().string());
  }
}

}  // namespace

// Members are initialised in the order the class declares them: data_dir_ reads db_path_ and
// work_dir_ reads data_dir_, so those declarations must keep their order. The path is made
// absolute before its parent is taken, because a bare "invoices.db" has an empty parent.
BackupService::BackupService(BackupOptions options)
    : db_path_(std::move(options.db_path)),
      data_dir_(fs::absolute(db_path_).parent_path()),
      work_dir_(data_dir_ / BACKUP_WORK_FOLDER),
      password_(std::move(options.password)),
      server_url_(trim_slashes(std::move(options.server_url))),
      backup_dir_(options.backup_dir.empty() ? default_backup_dir()
                                             : std::move(options.backup_dir)),
      ca_bundle_path_(std::move(options.ca_bundle_path)),
      steady_clock_(options.steady_now ? std::move(options.steady_now)
                                       : [] { return std::chrono::steady_clock::now(); }),
      credential_(std::move(options.credential)) {
  // Checked before any folder is created. A failure to create the backup folder on the next line
  // also reaches the caller, whereas trouble with the work folder below is only logged and the
  // service is still built.
  if (password_.empty()) throw std::invalid_argument("A backup needs a backup password");
  utils::create_private_directories(backup_dir_);
  try {
    utils::create_private_directories(work_dir_);
    // Replaces the mode outright, so a work folder that already existed with wider rights is
    // narrowed to its owner too.
    fs::permissions(work_dir_, fs::perms::owner_all);
    // Does not wait: without the lock the temporaries may belong to a backup running in another
    // process, so the cleanup is left out. The lock lasts until the end of this block.
    if (const utils::UniqueFd lock = lock_work_folder(false); lock.valid()) {
      // A restore killed after its copy was checked and set down is the start's to finish,
      // before anything opens the store (finish_interrupted_restore); it stays as it is.
      if (restore_pending()) logger()->warn("A restore interrupted earlier waits for the start");
      remove_leftovers();
    }
  } catch (const std::exception& e) {
    logger()->error("Backup leftovers not removed: {}", e.what());
  }
}

// Members go in reverse order of declaration, so scheduler_, declared last, goes first: its
// destructor requests a stop and joins while the mutexes and conditions its loop uses still exist.
// Destruction therefore waits for a scheduled backup under way.
BackupService::~BackupService() = default;

std::unique_ptr<BackupService> BackupService::from_settings(const std::string& db_path,
                                                            std::string ca_bundle_path) {
  const config::SecureConfig settings;
  const std::string password = setting_text(settings, BACKUP_PASSWORD_KEY);
  if (password.empty()) return nullptr;
  std::string credential = setting_text(settings, CLOUD_TOKEN_KEY);
  if (credential.empty()) credential = setting_text(settings, BACKUP_ACCOUNT_KEY);
  // backup_dir and steady_now stay empty here, so the constructor falls back to default_backup_dir
  // and the steady clock. An empty credential or server URL still gives a service, one that keeps
  // its backups local.
  return std::make_unique<BackupService>(
      BackupOptions{.db_path = db_path,
                    .password = password,
                    .credential = credential,
                    .server_url = setting_text(settings, BACKUP_SERVER_URL_KEY),
                    .ca_bundle_path = std::move(ca_bundle_path)});
}

std::string BackupService::default_backup_dir() {
  // An instance with a data folder of its own writes nothing outside it.
  if (const char* data = std::getenv("QUORVANTA_DATA_DIR"); data && *data) {
    return (fs::path(config::get_data_subdir()) / "backups").string();
  }
  // Without HOME the folder is relative to the working directory: "./Quorvanta/backups".
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : ".") / "Quorvanta" / "backups").string();
}

// The "quorvanta_backup_" prefix is not required, so a "downloaded_<id>.qvb" is listed, and
// counted by the retention, like a backup made here.
bool BackupService::is_backup_name(const std::string& name) {
  return name.size() > 4 && name.ends_with(".qvb") && !name.starts_with(".");
}

utils::UniqueFd BackupService::lock_work_folder(bool wait) const {
  return lock_backup_work_folder(work_dir_, wait);
}

// The caller must hold the work folder's lock, as the constructor and create_backup do; otherwise
// this could delete the snapshot another process is reading.
void BackupService::remove_leftovers() const {
  const PendingRestore pending(db_path_);
  const bool keep_pending = pending.marked();
  for (const fs::directory_entry& entry : fs::directory_iterator(work_dir_)) {
    // A lock file has to survive the cleanup: were it unlinked, another process could create and
    // lock a new one of the same name while this one still holds the old.
    if (entry.path().filename() == ".lock") continue;
    if (keep_pending && entry.path() == pending.folder()) continue;
    remove_logged(entry.path());
  }
  const std::string db_name = fs::path(db_path_).filename().string();
  // This folder holds the live store, so only names of the exact temporary form are removed,
  // unlike the work folder, which is emptied.
  for (const fs::directory_entry& entry : fs::directory_iterator(data_dir_)) {
    if (is_old_temporary(entry.path().filename().string(), db_name)) remove_logged(entry.path());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(backup_dir_)) {
    if (is_backup_temporary(entry.path().filename().string())) remove_logged(entry.path());
  }
}

namespace {

// The regular files directly in `dir` (by their path in the data folder, `prefix` + name) that
// `take` accepts, in name order, but hidden ones (still being written) and copies set aside (no
// longer the store's); a link is never followed, as it could carry any file of the machine into
// the backup: such names go to `skipped`.
template <typename Take>
std::vector<BackupService::BackupMember> folder_files(const fs::path& dir,
                                                      const std::string& prefix, const Take& take,
                                                      json& skipped) {
  std::vector<BackupService::BackupMember> found;
  std::error_code unreadable;
  // A folder that does not exist simply contributes no files; the error_code overload keeps this
  // test from throwing.
  if (!fs::is_directory(dir, unreadable)) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Names are judged before types, so an entry refused here is left out silently and never shows
    // in `skipped`.
    if (name.starts_with(".") || is_set_aside_name(name) || !take(prefix + name)) continue;
    std::error_code kind;
    // symlink_status describes the link itself: a link to a regular file is therefore no regular
    // file here and ends in `skipped`.
    const fs::file_status status = entry.symlink_status(kind);
    // Folders are passed over without a report, since nested_files walks them where a kind allows
    // it.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      logger()->warn("Backup skips {}{}: not a regular file", prefix, name);
      skipped.push_back(prefix + name);
      continue;
    }
    found.push_back({prefix + name, entry.path()});
  }
  // Directory iteration has no defined order; sorting gives the members of a folder the same order
  // in each backup.
  std::sort(found.begin(), found.end(),
            [](const BackupService::BackupMember& a, const BackupService::BackupMember& b) {
              return a.name < b.name;
            });
  return found;
}

void append(std::vector<BackupService::BackupMember>& members,
            std::vector<BackupService::BackupMember> more) {
  members.insert(members.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
}

// The files of the folders below `dir`, down to BACKUP_MAX_DEPTH names, as folder_files takes
// them from each; hidden folders and links are never entered.
template <typename Take>
std::vector<BackupService::BackupMember> nested_files(const fs::path& dir,
                                                      const std::string& prefix, const Take& take,
                                                      json& skipped, size_t depth = 1) {
  std::vector<BackupService::BackupMember> found;
  std::error_code unreadable;
  // With a depth of 4 as the limit, calls at depths 1 to 3 each add one folder level:
  // "received/a/b/c/x.pdf" is still taken, "received/a/b/c/d/x.pdf" is not.
  if (depth >= BACKUP_MAX_DEPTH || !fs::is_directory(dir, unreadable)) return found;
  std::vector<std::string> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::error_code kind;
    const std::string name = entry.path().filename().string();
    // The type is again read without following links, so a linked folder is not entered and cannot
    // lead the walk in a circle.
    if (!name.starts_with(".") && fs::is_directory(entry.symlink_status(kind))) {
      folders.push_back(name);
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    const std::string below = prefix + folder + "/";
    // Only files below `dir` are gathered; those directly in it are the caller's to list, as
    // data_files does first.
    append(found, folder_files(dir / folder, below, take, skipped));
    append(found, nested_files(dir / folder, below, take, skipped, depth + 1));
  }
  return found;
}

}  // namespace

std::vector<BackupService::BackupMember> BackupService::data_files(json& skipped) const {
  std::vector<BackupMember> members;
  const auto any = [](const std::string&) { return true; };
  for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
    append(members, folder_files(data_dir_ / folder, std::string(folder) + "/", any, skipped));
  }
  // Judges the path against the whole table, not just the row being visited, which is why one pass
  // over "invoices" picks up both "a.xml" and "a.xml.p7s".
  const auto document = [](const std::string& name) { return carried_document(name) != nullptr; };
  std::set<std::string_view> folders;
  for (const CarriedDocuments& kind : BACKUP_DOCUMENT_FILES) {
    // Kinds that share a folder are listed by one pass over it.
    if (!folders.insert(kind.folder).second) continue;
    const fs::path dir = data_dir_ / kind.folder;
    const std::string prefix = kind.folder.empty() ? "" : std::string(kind.folder) + "/";
    append(members, folder_files(dir, prefix, document, skipped));
    if (kind.nested) append(members, nested_files(dir, prefix, document, skipped));
  }
  return members;
}

std::chrono::steady_clock::time_point BackupService::steady_now() const { return steady_clock_(); }

std::string BackupService::credential() const {
  std::lock_guard hold(mutex_);
  return credential_;
}

void BackupService::set_account_key(const std::string& credential) {
  std::lock_guard hold(mutex_);
  credential_ = credential;
}

// credential() locks mutex_, which is not recursive, so this must not be called with mutex_ held.
bool BackupService::cloud_configured() const {
  return !server_url_.empty() && !credential().empty();
}

void BackupService::set_on_backup_complete(Callback callback) {
  std::lock_guard hold(mutex_);
  on_backup_complete_ = std::move(callback);
}

fs::path BackupService::take_snapshot() const {
  if (!fs::exists(db_path_)) throw std::runtime_error("Database file not found: " + db_path_);
  utils::UniqueFd fd;
  const fs::path snapshot = private_file_beside(work_dir_ / "snapshot", ".db", fd);
  // The file was created only to claim a private name; SQLite opens it by path. VACUUM INTO
  // accepts an existing target only while it is empty, so nothing may be written to it before.
  fd.reset();
  try {
    // Compacted: the pages a store freed (zeroed by SQLite's secure delete) would let the file
    // compress far beyond what its database unpacks to, and cost the restore their space.
    utils::sqlite::Connection live = utils::sqlite::Connection::open(db_path_);
    // Read before and after the copy. If another connection moves it from 41 to 42 in between, the
    // copy's schema cannot be tied to either number, and the snapshot is returned without the
    // record carried over.
    const json version = live.query_value("PRAGMA schema_version");
    live.execute("VACUUM INTO ?", {snapshot.string()});
    // No schema change since the version was read: the copy holds the schema it stood at.
    if (live.query_value("PRAGMA schema_version") == version) {
      utils::sqlite::Connection copy = utils::sqlite::Connection::open(snapshot.string());
      storage_schema::carry_kept_figures_record(copy, version);
    }
  } catch (...) {
    // create_backup has not received the path yet when this throws, so its own handler could not
    // delete the partial copy.
    utils::sqlite::remove_database_files(snapshot.string());
    throw;
  }
  return snapshot;
}

json BackupService::create_backup(bool upload) {
  // Serialises the threads of this process; the work folder's lock below does so between
  // processes. The mutex comes first and is held to the end, the completion callback included, so
  // that callback must not start another backup on the same thread.
  std::lock_guard serial(backup_mutex_);
  fs::path snapshot;
  try {
    const utils::UniqueFd work = lock_work_folder(true);
    remove_leftovers();
    snapshot = take_snapshot();
    // The database has to be the first member, as encrypt_members expects.
    std::vector<BackupMember> members = {{std::string(BACKUP_DATABASE_MEMBER), snapshot}};
    json skipped = json::array();
    for (BackupMember& file : data_files(skipped)) members.push_back(std::move(file));
    // Taken from the snapshot, so it describes what the file really holds. The "live" holdings are
    // read after the file is written and may already differ if the store changed meanwhile.
    const json held = store_holdings(snapshot);
    const std::string timestamp = stamp(utils::now_local());
    // Unique among the complete files: a second backup within the second gets "_2".
    std::string filename;
    fs::path path;
    // The empty name forces the first pass. If "quorvanta_backup_20250307_090502.qvb" exists, the
    // second tries "quorvanta_backup_20250307_090502_2.qvb", and so on until a name is free.
    for (int n = 1; filename.empty() || fs::exists(path); ++n) {
      filename =
          std::string(BACKUP_PREFIX) + timestamp + (n > 1 ? "_" + std::to_string(n) : "") + ".qvb";
      path = fs::path(backup_dir_) / filename;
    }
    utils::write_through_temporary(
        path,
        [&](const fs::path& temp) {
          // Opened without O_CREAT: the temporary must already exist, and is only emptied and
          // filled here.
          utils::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
          if (!out.valid()) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + temp.string());
          }
          encrypt_members(members, out.get());
        },
        0600);
    fs::remove(snapshot);
    // An empty path tells the handler below that there is no snapshot left to delete.
    snapshot.clear();
    const uintmax_t size = fs::file_size(path);
    json result = {{"success", true},    {"local_path", path.string()},      {"filename", filename},
                   {"size_bytes", size}, {"timestamp", timestamp},           {"uploaded", false},
                   {"backup", held},     {"live", store_holdings(db_path_)}, {"skipped", skipped}};
    if (upload && cloud_configured()) {
      // The file is already complete, so a failed upload leaves "success" true and shows only in
      // "uploaded" and "upload_error".
      const json sent = upload_backup(path, filename);
      result["uploaded"] = sent.value("success", false);
      result["upload_error"] = sent.value("error", json());
      result["backup_id"] = sent.value("backup_id", json());
    }
    Callback callback;
    {
      std::lock_guard hold(mutex_);
      // The wall clock serves the status display; intervals use the steady time, which a change of
      // the system's clock does not disturb. Both are set even if the upload failed.
      last_backup_ = utils::now_utc();
      last_backup_steady_ = steady_now();
      // Copied under the lock and called after it is released, so the callback may use methods
      // that lock mutex_, such as get_backup_status.
      callback = on_backup_complete_;
    }
    logger()->info("Backup created: {}, size: {} bytes", filename, size);
    try {
      cleanup_old_local_backups();
    } catch (const std::exception& e) {
      logger()->error("Backup retention failed: {}", e.what());
    }
    if (callback) {
      try {
        callback(result);
      } catch (const std::exception& e) {
        logger()->error("Backup completion callback failed: {}", e.what());
      }
    }
    return result;
  } catch (const std::exception& e) {
    // The last-backup times stay as they were, so after a failure the scheduler tries again on its
    // next round if the application is still idle.
    if (!snapshot.empty()) {
      std::error_code ignored;
      fs::remove(snapshot, ignored);
    }
    logger()->error("Backup failed: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

std::vector<json> BackupService::list_local_backups() const {
  std::vector<json> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(backup_dir_)) {
    const std::string name = entry.path().filename().string();
    if (!is_backup_name(name) || !entry.is_regular_file()) continue;
    struct stat info {};
    // A file removed since the folder was read is left out instead of failing the whole list.
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    entries.push_back({{"filename", name},
                       {"path", entry.path().string()},
                       {"size_bytes", static_cast<uintmax_t>(info.st_size)},
                       {"created_at", utils::isoformat(utils::local_datetime(mtime))}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return entries;
}

void BackupService::cleanup_old_local_backups(size_t keep_count) const {
  const std::vector<json> entries = list_local_backups();
  // Entries come newest first, so with 103 backups and a keep_count of 100 the three oldest go.
  // With fewer than keep_count the loop does not run; a keep_count of 0 removes them all.
  for (size_t i = keep_count; i < entries.size(); ++i) {
    const std::string name = entries[i]["filename"];
    std::error_code error;
    // Returns false without an error when the file is already gone, hence the separate text in the
    // warning.
    if (fs::remove(entries[i]["path"].get<std::string>(), error)) {
      logger()->info("Removed old backup: {}", name);
    } else {
      logger()->warn("Failed to remove backup {}: {}", name,
                     error ? error.message() : "no such file");
    }
  }
}

// --- the idle scheduler ---

void BackupService::start_idle_backup(int idle_minutes, int min_backup_interval_hours,
                                      Callback on_complete) {
  // An earlier scheduler is asked to stop before its settings are replaced.
  stop_scheduled_backups();
  {
    std::lock_guard hold(mutex_);
    idle_threshold_ = std::chrono::minutes(idle_minutes);
    min_backup_interval_ = std::chrono::hours(min_backup_interval_hours);
    // Replaces any callback set through set_on_backup_complete, even when `on_complete` is left at
    // its null default.
    on_backup_complete_ = std::move(on_complete);
    // Counting starts now, so the first idle backup comes no sooner than a full idle threshold
    // after the start.
    last_activity_ = steady_now();
    is_busy_ = false;
  }
  std::lock_guard hold(scheduler_mutex_);
  // Set before the thread exists: a stop that follows at once must find it true, or it would take
  // the loop as already ended.
  loop_running_ = true;
  scheduler_ = std::jthread([this](std::stop_token stop) { scheduler_loop(stop); });
  logger()->info("Idle backup started (idle: {}min, min interval: {}h)", idle_minutes,
                 min_backup_interval_hours);
}

void BackupService::scheduler_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (should_idle_backup()) {
      logger()->info("Running idle-time backup...");
      // Runs with neither mutex_ nor scheduler_mutex_ held, so activity and status calls are not
      // blocked during a long backup.
      create_backup(true);
    }
    std::unique_lock hold(scheduler_mutex_);
    // The predicate is never true, so only the 60 seconds or a stop request end the wait; the stop
    // token wakes it without a separate notify.
    wake_.wait_for(hold, stop, std::chrono::seconds(60), [] { return false; });
  }
  std::lock_guard hold(scheduler_mutex_);
  loop_running_ = false;
  loop_ended_.notify_all();
}

void BackupService::stop_scheduled_backups() {
  std::unique_lock hold(scheduler_mutex_);
  if (!scheduler_.joinable()) return;
  scheduler_.request_stop();
  // The wait releases scheduler_mutex_, which the loop needs to clear loop_running_. After 5
  // seconds without that, the thread stays in scheduler_, still joinable.
  if (loop_ended_.wait_for(hold, std::chrono::seconds(5), [this] { return !loop_running_; })) {
    // Moved out so that the join happens without the mutex, leaving get_backup_status free to take
    // it.
    std::jthread ended = std::move(scheduler_);
    hold.unlock();
    ended.join();
  }
  logger()->info("Scheduled backups stopped");
}

void BackupService::record_activity() {
  std::lock_guard hold(mutex_);
  last_activity_ = steady_now();
}

void BackupService::set_busy(bool busy) {
  std::lock_guard hold(mutex_);
  is_busy_ = busy;
  // Leaving the busy state counts as activity, so a long task is followed by a full idle threshold
  // before a backup may start.
  if (!busy) last_activity_ = steady_now();
}

// Asks neither should_idle_backup nor should_backup: the busy flag and the intervals do not hold
// it back.
json BackupService::force_backup(bool upload) {
  logger()->info("Force backup requested");
  return create_backup(upload);
}

// With 30 minutes and 12 hours, a backup at 08:00 and activity last at 19:40, the answer turns
// true at 20:10: 12 h 10 min since the backup and exactly 30 min idle. Forced backups count for
// the interval too; with no activity recorded yet the answer is false.
bool BackupService::should_idle_backup() const {
  const auto now = steady_now();
  std::lock_guard hold(mutex_);
  if (is_busy_) return false;
  if (last_backup_steady_ && now - *last_backup_steady_ < min_backup_interval_) return false;
  return last_activity_ && now - *last_activity_ >= idle_threshold_;
}

// Looks only at backup_interval_, not at idleness or the busy flag. The time of the last backup
// lives in memory, so a new service answers true until its first backup succeeds.
bool BackupService::should_backup() const {
  const auto now = steady_now();
  std::lock_guard hold(mutex_);
  return !last_backup_steady_ || now - *last_backup_steady_ >= backup_interval_;
}

json BackupService::get_backup_status() const {
  const auto now = steady_now();
  bool running;
  {
    // The two mutexes are taken one after the other, never nested, so no lock order between them
    // has to be kept.
    std::lock_guard hold(scheduler_mutex_);
    running = scheduler_.joinable() && loop_running_;
  }
  std::lock_guard hold(mutex_);
  // Times not yet known are null. Idle minutes are cut to whole ones: 119 seconds shows as 1.
  return {
      {"last_backup",
       last_backup_ ? json(utils::isoformat(utils::local_datetime(*last_backup_))) : json()},
      {"is_busy", is_busy_},
      {"idle_minutes",
       last_activity_
           ? json(std::chrono::duration_cast<std::chrono::minutes>(now - *last_activity_).count())
           : json()},
      {"scheduler_running", running}};
}

}  // namespace qv::services
