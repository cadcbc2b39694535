// What comes before anything opens the store for writing: the finishing of a restore that a
// killed process left, then the checks of the data folder and invoices.db: a read-only folder,
// another program's database, a missing or empty database where the installation was used, and
// damage found by SQLite's quick_check. Each check only reads, but for the rollback of a
// transaction cut short, which any writable open does.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace qv::config {
class SecureConfig;
}

namespace qv::shell {

// A failure that stops the start: the file it concerns, the cause in a few words and what the
// user can do about it.
struct StartFailure {
  std::string file;
  std::string cause;
  std::string advice;
};

// "<file>: <cause>. <advice>"
std::string failure_text(const StartFailure& failure);

// The failure an error of opening the store at `file` stands for, its cause read from the error:
// a folder or file that cannot be written (read-only only where it is so on the disk), a full
// disk, another program's database, a damaged file.
StartFailure failure_from_error(const std::filesystem::path& file, const std::exception& error);

// Larger databases are checked by quick_check after the window opens (check_store_damage).
inline constexpr std::uintmax_t QUICK_CHECK_AT_START_BYTES = 64u << 20;

// What shows that this installation was used, whatever its database at `db_path` holds now, in a
// few words ("its settings hold entry_password"): a settings file that is there but could not
// be loaded, the marker the start writes once the store holds users, issuers or invoices, a
// setting only a used installation has, or, while the settings file is in place, a file it
// leaves in the data folder (records, documents, reports, keys) or a backup (not an empty file)
// in the backup folder. None when nothing does.
std::optional<std::string> prior_use_sign(const config::SecureConfig& settings,
                                          const std::filesystem::path& db_path);
// Writes the marker of prior_use_sign when the store at `db_path` holds users, issuers or
// invoices and the settings lack it; a failure is logged.
void mark_prior_use(config::SecureConfig& settings, const std::filesystem::path& db_path);

// Settings that did not load are written anew by the start's next change (a garbled file is
// kept aside first): when the store at `db_path` holds records, the mode they say the settings
// held (the environment of the newest own record of an issuer established in Spain) is written
// first, in one rewrite with the mark that the one-shot move of a test installation to the local
// mode is done, so that no later step starts a chain in another mode. Nothing while the settings
// loaded; a failure is logged, and a file that could not be read is never written over (the
// settings store refuses).
void keep_recorded_mode(config::SecureConfig& settings, const std::filesystem::path& db_path);

// Where the settings loaded and their mode is not the one the records of the store at `db_path`
// are in (a settings file copied in from another store): what the start found, with the way out.
// The start changes nothing then: issues are refused until the mode is chosen in the program.
// None when they agree, when the settings never loaded (keep_recorded_mode) or when the store
// cannot be read (logged).
std::optional<std::string> settings_mode_conflict(const config::SecureConfig& settings,
                                                  const std::filesystem::path& db_path);

// Finishes a restore that a killed process left half done (finish_interrupted_restore), or
// gives up one that names no database: none then. The failure, naming the restore's folder, when
// it cannot be finished now: it stays, marked, for the next start, and nothing may open the store
// meanwhile; its advice, when the plan of its moves is damaged, is to give it up and restore
// again, as no later start can finish it.
std::optional<StartFailure> settle_interrupted_restore(const std::filesystem::path& db_path);

// The files SQLite keeps beside the database at `db_path` and the store's lock files (the chain
// lock, the write gate, the conversions' lock), each a regular file of this user where it is
// there: else the failure naming the first that is not (a FIFO, a folder, a link), with the way
// out. Only looks.
std::optional<StartFailure> check_lock_files(const std::filesystem::path& db_path);

struct StoreCheck {
  std::optional<StartFailure> failure;
  // The database is larger than the bound given: quick_check is still to run.
  bool damage_check_pending = false;
};

// The checks of `db_path` and the settings, in this order: the folders of the settings file
// and of the database, the database and the files SQLite keeps beside it writable, a database
// that is a link or not a file (a folder), a database file with a second name on the disk (a
// hard link: utils::linked_file), a missing or empty database in an installation that was
// used (prior_use_sign), another program's database, then quick_check when the file is at most
// `inline_check_bytes`. A transaction that a killed writer left in the rollback journal is rolled
// back first, as any writable open would.
StoreCheck check_store(const std::filesystem::path& db_path, const config::SecureConfig& settings,
                       std::uintmax_t inline_check_bytes = QUICK_CHECK_AT_START_BYTES);

// quick_check of the database on a read-only connection: none when it is sound, else the
// failure naming what SQLite reported. A stop requested through `stop` ends the check at once,
// with none.
std::optional<StartFailure> check_store_damage(const std::filesystem::path& db_path,
                                               std::stop_token stop = {});

}  // namespace qv::shell
