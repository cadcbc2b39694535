#include "shell/store_check.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/aeat/background_service.h"
#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/issuing/settings_mode.h"
#include "services/sales/budget_service.h"
#include "services/store/records_mode.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("shell.store_check"); }

// Written by mark_prior_use.
constexpr const char* PRIOR_USE_KEY = "database_in_use";
// Marks the one-shot move of a test installation without any certificate to the local mode as
// done (the bridge's migrate_local_default).
constexpr const char* LOCAL_DEFAULT_DONE_KEY = "v650_local_default_done";
// Keys that only a used installation leaves in the settings: its login's, its issuers' and their
// keys and certificates, and the flag the main window sets at its first start (which only
// follows an open store), so that settings of a release before PRIOR_USE_KEY count too.
constexpr std::array<std::string_view, 9> USED_INSTALLATION_KEYS = {
    "entry_password",     "active_issuer_nif", "issuer_profile",
    "fiscal_settings",    "own_signing_keys",  "issuer_certificates",
    "issuer_stripe_keys", "certificate_path",  LOCAL_DEFAULT_DONE_KEY};
// The folders of the data folder where a used installation leaves files: its records and
// documents, its reports and its signing keys.
constexpr std::array<std::string_view, 9> USED_INSTALLATION_FOLDERS = {
    "invoices", "keys",    "contracts",   "budgets", "facturae",
    "received", "remesas", "sales_notes", "reports"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string backups_hint() {
  try {
    return " (the newest .qvb file in " + services::BackupService::default_backup_dir() + ")";
  } catch (const std::exception&) {
    return "";
  }
}

StartFailure read_only(const fs::path& file, bool folder) {
  return {file.string(), folder ? "the data folder is read-only" : "the file is read-only",
          "Make it writable for this user, or point QUORVANTA_DATA_DIR at a writable folder"};
}

StartFailure damaged(const fs::path& file, const std::string& detail) {
  return {file.string(), "the database is damaged (" + detail + ")",
          "Restore the last backup" + backups_hint() +
              ": move this file and secure_config.json aside, start the program and restore it "
              "from the backup settings"};
}

// A read-only connection to a database in write-ahead-log mode makes its -wal and -shm files
// when they are missing, and cannot take them away at its close. The checks, which write nothing,
// leave their removal to SQLite: a connection that may write, closed as the last one of the
// database, folds the log back and removes both files under the database's exclusive lock, which
// it cannot take while another connection (of any process) holds the database, whose files then
// stay for it. Made before the check's connection, so that it goes after it.
class NoLogLeftBehind {
 public:
  explicit NoLogLeftBehind(const fs::path& db_path)
      : db_path_(db_path), wal_(db_path.string() + "-wal") {
    std::error_code ignored;
    had_wal_ = fs::exists(wal_, ignored);
  }
  ~NoLogLeftBehind() {
    std::error_code error;
    if (had_wal_ || !fs::exists(wal_, error)) return;
    // Opened without creating, so a database removed meanwhile is not made anew; no wait for a
    // lock, as a busy database is another's to clean up.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
      rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      logger()->info("{}: the log files the check made stay ({})", db_path_.string(),
                     db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
    sqlite3_close(db);
  }
  NoLogLeftBehind(const NoLogLeftBehind&) = delete;
  NoLogLeftBehind& operator=(const NoLogLeftBehind&) = delete;

 private:
  fs::path db_path_;
  fs::path wal_;
  bool had_wal_ = false;
};

// Whether this user can write `path`; one that does not exist counts as writable.
bool writable(const fs::path& path) {
  if (::access(path.c_str(), W_OK) == 0) return true;
  const int error = errno;
  return error != EACCES && error != EROFS && error != EPERM;
}

// The first that this user cannot write, as the failure naming it, of the folder of the settings
// (when given), the data folder, the database and the files SQLite keeps beside it.
std::optional<StartFailure> first_unwritable(const fs::path& db_path,
                                             const fs::path& settings_folder = {}) {
  std::vector<fs::path> folders = {db_path.parent_path()};
  if (!settings_folder.empty()) folders.insert(folders.begin(), settings_folder);
  for (const fs::path& folder : folders) {
    if (!writable(folder)) return read_only(folder, true);
  }
  std::vector<fs::path> files = {db_path};
  for (std::string_view suffix : utils::sqlite::COMPANION_SUFFIXES) {
    files.push_back(db_path.string() + std::string(suffix));
  }
  for (const fs::path& file : files) {
    if (!writable(file)) return read_only(file, false);
  }
  return std::nullopt;
}

// What keeps SQLite from writing the database when nothing is read-only on the disk, in words.
std::string unwritable_cause(const std::exception& error) {
  const auto* refused = dynamic_cast<const utils::sqlite::DatabaseError*>(&error);
  switch (refused != nullptr ? refused->code() : 0) {
    case SQLITE_READONLY_ROLLBACK:
      return "a transaction cut short must be rolled back first";
    case SQLITE_READONLY_DBMOVED:
      return "the database file was moved or replaced while it was open";
    case SQLITE_READONLY_CANTLOCK:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_RECOVERY:
      return "the index of the write-ahead log cannot be written";
    default:
      return "the database cannot be written";
  }
}

// The first file below `folder`, none when it holds none or cannot be read.
std::optional<fs::path> first_file_below(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied,
                                         error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (entry->is_regular_file(error)) return entry->path();
  }
  return std::nullopt;
}

// The first complete backup in the backup folder (an empty file is none), none when there is
// none.
std::optional<fs::path> first_backup() {
  std::string folder;
  try {
    folder = services::BackupService::default_backup_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (services::BackupService::is_backup_name(entry->path().filename().string()) &&
        entry->is_regular_file(error) && entry->file_size(error) > 0 && !error) {
      return entry->path();
    }
  }
  return std::nullopt;
}

// A writer killed inside a transaction leaves a hot rollback journal, which a read-only
// connection cannot roll back; a writable one rolls it back at its first read, as the store's own
// open would, and the file holds its last committed state again.
void roll_back_cut_transaction(const fs::path& db_path) {
  utils::sqlite::Connection conn = utils::sqlite::Connection::open(db_path.string());
  conn.query_value("PRAGMA schema_version");
  logger()->warn("{}: a transaction cut short was rolled back", db_path.string());
}

// Another program's database as the failure naming it; none for ours (or a new one).
std::optional<StartFailure> foreign_owner(const fs::path& db_path) {
  const NoLogLeftBehind log(db_path);
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db_path.string());
  if (services::storage_schema::database_owner(conn) !=
      services::storage_schema::DatabaseOwner::foreign) {
    return std::nullopt;
  }
  return failure_from_error(db_path, services::storage_schema::ForeignDatabase(db_path.string()));
}

}  // namespace

std::string failure_text(const StartFailure& failure) {
  return failure.file + ": " + failure.cause + ". " + failure.advice + ".";
}

StartFailure failure_from_error(const fs::path& file, const std::exception& error) {
  const std::string what = error.what();
  if (dynamic_cast<const services::storage_schema::ForeignDatabase*>(&error) != nullptr) {
    return {file.string(), "not this program's database",
            "Move this file aside, or point QUORVANTA_DATA_DIR at this program's own folder"};
  }
  if (contains(what, "readonly") || contains(what, "read-only") ||
      contains(what, "Permission denied")) {
    if (std::optional<StartFailure> refused = first_unwritable(file)) return *refused;
    return {file.string(), unwritable_cause(error) + " (" + what + ")",
            "Check that the file and its folder belong to this user and that no other program "
            "holds them, then start again"};
  }
  if (contains(what, "disk is full") || contains(what, "No space left")) {
    return {file.string(), "the disk is full", "Free some space on the disk and start again"};
  }
  if (contains(what, "not a database") || contains(what, "malformed")) {
    return damaged(file, what);
  }
  return {file.string(), "the database cannot be opened (" + what + ")",
          "Restore the last backup" + backups_hint() + " if the file stays unreadable"};
}

std::optional<std::string> prior_use_sign(const config::SecureConfig& settings,
                                          const fs::path& db_path) {
  // Settings that did not load hide whatever they hold.
  if (const std::string error = settings.load_error(); !error.empty()) {
    return "its settings file cannot be read: " + error;
  }
  if (settings.get(PRIOR_USE_KEY, false) == true) {
    return "its settings hold " + std::string(PRIOR_USE_KEY);
  }
  for (std::string_view key : USED_INSTALLATION_KEYS) {
    const json value = settings.get(std::string(key));
    if (!value.is_null() && value != "" && !(value.is_object() && value.empty())) {
      return "its settings hold " + std::string(key);
    }
  }
  // The files count while the installation's settings are in place: moving the settings aside is
  // how a user starts anew on purpose, to restore a backup then.
  std::error_code error;
  if (!fs::exists(settings.get_config_path(), error)) return std::nullopt;
  for (std::string_view folder : USED_INSTALLATION_FOLDERS) {
    if (const std::optional<fs::path> file = first_file_below(db_path.parent_path() / folder)) {
      return "it left " + file->string();
    }
  }
  if (const std::optional<fs::path> backup = first_backup()) {
    return "it left the backup " + backup->string();
  }
  return std::nullopt;
}

void mark_prior_use(config::SecureConfig& settings, const fs::path& db_path) {
  try {
    if (settings.get(PRIOR_USE_KEY, false) == true) return;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db_path.string());
    const json held = conn.query_value(
        "SELECT EXISTS (SELECT 1 FROM app_users) OR EXISTS (SELECT 1 FROM issuers) OR "
        "EXISTS (SELECT 1 FROM invoices)");
    if (held == 1) settings.set(PRIOR_USE_KEY, true);
  } catch (const std::exception& e) {
    logger()->error("The settings do not record that {} holds data: {}", db_path.string(),
                    e.what());
  }
}

void keep_recorded_mode(config::SecureConfig& settings, const fs::path& db_path) {
  const std::string error = settings.never_loaded_error();
  if (error.empty()) return;
  try {
    const std::optional<std::string> mode =
        services::records_mode(services::StorageService(db_path.string()));
    if (!mode) return;
    logger()->warn("The settings did not load ({}); the store's records say the mode was {}", error,
                   *mode);
    settings.set_members({{"verifactu_mode", *mode}, {LOCAL_DEFAULT_DONE_KEY, true}});
  } catch (const std::exception& e) {
    logger()->error("The mode of {}'s records was not kept in the settings: {}", db_path.string(),
                    e.what());
  }
}

std::optional<std::string> settings_mode_conflict(const config::SecureConfig& settings,
                                                  const fs::path& db_path) {
  if (!settings.never_loaded_error().empty()) return std::nullopt;
  try {
    const json mode = settings.get("verifactu_mode", config::LOCAL);
    const std::optional<services::ModeConflict> conflict =
        services::mode_conflict(services::StorageService(db_path.string()),
                                mode.is_string() ? mode.get<std::string>() : "");
    if (!conflict) return std::nullopt;
    return conflict->text() + ": nothing is issued in this store until you " +
           services::MODE_CONFLICT_WAY_OUT;
  } catch (const std::exception& e) {
    logger()->error("The mode of {}'s records was not compared with the settings: {}",
                    db_path.string(), e.what());
    return std::nullopt;
  }
}

std::optional<StartFailure> settle_interrupted_restore(const fs::path& db_path) {
  const services::InterruptedRestore restore = services::finish_interrupted_restore(db_path);
  switch (restore.outcome) {
    case services::InterruptedRestore::Outcome::none:
    case services::InterruptedRestore::Outcome::finished:
      return std::nullopt;
    case services::InterruptedRestore::Outcome::dropped:
      logger()->error("A restore interrupted earlier was given up: {}", restore.error);
      return std::nullopt;
    case services::InterruptedRestore::Outcome::kept:
      break;
  }
  if (services::PendingRestore(db_path).plan_damaged()) {
    return StartFailure{
        restore.folder.string(),
        "a restore interrupted earlier cannot be finished: the plan of its moves is damaged (" +
            restore.error + ")",
        "Starting again cannot finish it, nor take back the files it placed. Delete this folder "
        "to give the restore up and keep the database as it is, start the program, then restore "
        "the backup again from the backup settings: that puts every file of the backup in "
        "place"};
  }
  return StartFailure{
      restore.folder.string(),
      "a restore interrupted earlier could not be finished (" + restore.error + ")",
      "Free space on the disk or make the data folder writable for this user, then start again: "
      "the restore is finished then. To give it up and keep the database as it is, delete this "
      "folder"};
}

std::optional<StartFailure> check_lock_files(const fs::path& db_path) {
  std::vector<fs::path> files;
  for (std::string_view suffix : utils::sqlite::COMPANION_SUFFIXES) {
    files.push_back(db_path.string() + std::string(suffix));
  }
  for (const std::optional<fs::path>& lock :
       {utils::chain_lock_file(db_path),
        utils::chain_lock_file(services::conversion_lock_path(db_path.string())),
        utils::chain_lock_file(services::aeat_send_lock_path(db_path.string()))}) {
    if (lock) files.push_back(*lock);
  }
  files.push_back(utils::sqlite::gate_of(db_path.string()));
  files.push_back(services::backup_work_lock(services::backup_work_folder(db_path)));
  for (const fs::path& file : files) {
    if (const std::optional<utils::UnusableFile> why = utils::unusable_file(file)) {
      return StartFailure{file.string(), why->cause, why->advice};
    }
  }
  return std::nullopt;
}

StoreCheck check_store(const fs::path& db_path, const config::SecureConfig& settings,
                       std::uintmax_t inline_check_bytes) {
  if (std::optional<StartFailure> refused =
          first_unwritable(db_path, fs::path(settings.get_config_path()).parent_path())) {
    return {refused};
  }
  std::error_code missing;
  // Every lock names the file the link leads to, but the files SQLite and a restore keep beside
  // the database would be split between the link's folder and the target's.
  if (fs::is_symlink(fs::symlink_status(db_path, missing))) {
    const fs::path target = fs::read_symlink(db_path, missing);
    return {StartFailure{db_path.string(),
                         "the database is a link to " + target.string() + ", not a file",
                         "Close the program, replace the link by the file it leads to (with its "
                         "-wal file, if there is one), then start again; or point "
                         "QUORVANTA_DATA_DIR at the folder that holds that file"}};
  }
  if (const fs::file_status status = fs::status(db_path, missing);
      fs::exists(status) && !fs::is_regular_file(status)) {
    return {StartFailure{db_path.string(),
                         fs::is_directory(status) ? "the database is a folder, not a file"
                                                  : "the database is not a regular file",
                         "Move it aside, then start again, or point QUORVANTA_DATA_DIR at this "
                         "program's own folder"}};
  }
  if (const std::optional<utils::LinkedFile> linked = utils::linked_file(db_path)) {
    return {StartFailure{db_path.string(), linked->cause, linked->advice}};
  }
  const std::uintmax_t size = fs::file_size(db_path, missing);
  if (missing || size == 0) {
    const std::optional<std::string> sign = prior_use_sign(settings, db_path);
    if (!sign) return {};
    return {StartFailure{
        db_path.string(),
        std::string(missing ? "the database is missing" : "the database is empty") +
            " although this installation was used (" + *sign + ")",
        "If the file was moved, put it back; else restore the last backup" + backups_hint() +
            ", or start anew: move " + settings.get_config_path() +
            " aside, start the program and restore the backup from the backup settings"}};
  }
  try {
    std::optional<StartFailure> foreign;
    try {
      foreign = foreign_owner(db_path);
    } catch (const utils::sqlite::DatabaseError& e) {
      if (e.code() != SQLITE_READONLY_ROLLBACK) throw;
      roll_back_cut_transaction(db_path);
      foreign = foreign_owner(db_path);
    }
    if (foreign) return {foreign};
  } catch (const std::exception& e) {
    return {failure_from_error(db_path, e)};
  }
  if (size > inline_check_bytes) return {.damage_check_pending = true};
  return {check_store_damage(db_path)};
}

std::optional<StartFailure> check_store_damage(const fs::path& db_path, std::stop_token stop) {
  const NoLogLeftBehind log(db_path);
  std::optional<utils::sqlite::Connection> opened;
  try {
    opened.emplace(utils::sqlite::Connection::open_read_only(db_path.string()));
  } catch (const std::exception& e) {
    return failure_from_error(db_path, e);
  }
  utils::sqlite::Connection& conn = *opened;
  try {
    if (stop.stop_possible()) {
      sqlite3_progress_handler(
          conn.handle(), 10000,
          [](void* token) {
            return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0;
          },
          &stop);
    }
    std::string report;
    for (const json& row : conn.execute("PRAGMA quick_check(5)").rows) {
      const std::string line = row[0].is_string() ? row[0].get<std::string>() : row[0].dump();
      if (line == "ok") continue;
      report += (report.empty() ? "" : "; ") + line;
    }
    if (report.empty()) return std::nullopt;
    return damaged(db_path, "quick_check: " + report);
  } catch (const std::exception& e) {
    if (stop.stop_requested()) return std::nullopt;
    return damaged(db_path, std::string("quick_check: ") + e.what());
  }
}

}  // namespace qv::shell
