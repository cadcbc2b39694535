// Encrypted backups of the data folder: the ".qvb" file (version, salt, nonce, then one gzip
// member under AES-256-GCM with a PBKDF2-HMAC-SHA256 key: the database and the signed record
// files, signing keys and documents beside it), the snapshot and the local folder with its
// retention, the cloud backup client, the restore and the idle scheduler.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/unique_fd.h"

namespace qv::services {

// The version written; version-1 files (the database alone) keep restoring.
inline constexpr uint32_t BACKUP_VERSION = 2;
inline constexpr uint32_t BACKUP_VERSION_DATABASE_ONLY = 1;
// The database's member in a backup, and the folders of the data folder whose files (directly
// in them) a backup carries beside it.
inline constexpr std::string_view BACKUP_DATABASE_MEMBER = "invoices.db";
inline constexpr std::array<std::string_view, 3> BACKUP_FILE_FOLDERS = {
    "invoices/local_xml", "invoices/aeat_xml", "keys"};
// What a backup may unpack: its database never more than the free space (nor, in a version-1
// file, which declares no size, more than this many times the backup file), each record file or
// key at most BACKUP_MAX_MEMBER_BYTES.
inline constexpr uint64_t BACKUP_MAX_EXPANSION = 200;
inline constexpr uint64_t BACKUP_MAX_MEMBER_BYTES = uint64_t{4} << 20;
// The other files a backup carries, none of which its rows can make again: the split's
// archives beside the database, the e-invoices mailed and their signatures, the Facturae
// documents, the received originals (in folders by year, and below), the contracts' documents,
// the quotes' signed PDFs and the SEPA remittance files handed to the bank. Each kind by its folder
// ("" the data folder itself), the start and end of its names, whether its files may also sit in
// folders below it (at most BACKUP_MAX_DEPTH names down), and the most one member of it may unpack
// to (0: bounded by the free space alone, as the database is).
struct CarriedDocuments {
  std::string_view folder;
  std::string_view prefix;
  std::string_view suffix;
  bool nested;
  uint64_t max_bytes;
};
inline constexpr size_t BACKUP_MAX_DEPTH = 4;
inline constexpr auto BACKUP_DOCUMENT_FILES = std::to_array<CarriedDocuments>({
    {"", "invoices_archive_", ".db", false, 0},
    {"invoices", "", ".xml", false, BACKUP_MAX_MEMBER_BYTES},
    {"invoices", "", ".xml.p7s", false, BACKUP_MAX_MEMBER_BYTES},
    {"facturae", "FacturaE_", ".xml", false, BACKUP_MAX_MEMBER_BYTES},
    {"received", "", "", true, uint64_t{30} << 20},
    {"contracts", "", "", false, uint64_t{64} << 20},
    {"budgets", "", "_signed.pdf", false, uint64_t{64} << 20},
    {"remesas", "", ".xml", false, BACKUP_MAX_MEMBER_BYTES},
});
// The kind of document a member so named (its path in the data folder) is; none when it is no
// such document.
const CarriedDocuments* carried_document(std::string_view name);
// The private folder of the data folder that holds snapshots and other temporaries.
inline constexpr std::string_view BACKUP_WORK_FOLDER = ".backup_work";
inline constexpr int DEFAULT_BACKUP_INTERVAL_HOURS = 24;
inline constexpr size_t MAX_LOCAL_BACKUPS = 100;
inline constexpr int BACKUP_KDF_ITERATIONS = 100000;
// The fixed text before the passphrase in the key derivation.
inline constexpr std::string_view BACKUP_KDF_PREFIX = "Kwelpo-Arkiv-Tag077:";
// The settings the service is built from.
inline constexpr std::string_view BACKUP_PASSWORD_KEY = "backup_custom_password";
inline constexpr std::string_view CLOUD_TOKEN_KEY = "cloud_account_token";
inline constexpr std::string_view BACKUP_ACCOUNT_KEY = "backup_account_key";
inline constexpr std::string_view BACKUP_SERVER_URL_KEY = "backup_server_url";

struct BackupOptions {
  std::string db_path;
  // The only source of encryption keys; a service is built only with one.
  std::string password;
  // The bearer credential of the cloud backup service; with it or `server_url` empty nothing
  // is sent anywhere.
  std::string credential;
  std::string server_url;  // https:// only; trailing "/" removed
  // Empty: "backups" in the data folder when QUORVANTA_DATA_DIR is set, else
  // ~/Quorvanta/backups.
  std::string backup_dir;
  std::string ca_bundle_path;  // empty: the system's trusted roots
  // The idle clock; the steady clock unless a test hands in its own.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

class BackupService {
 public:
  using Callback = std::function<void(const json& result)>;

  // Throws std::invalid_argument without a password, and the file system's error when the
  // backup folder cannot be created.
  explicit BackupService(BackupOptions options);
  // The service of the settings: none without backup_custom_password. The credential is
  // cloud_account_token, else backup_account_key; `ca_bundle_path` as in BackupOptions.
  static std::unique_ptr<BackupService> from_settings(const std::string& db_path,
                                                      std::string ca_bundle_path = "");
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  static std::string default_backup_dir();
  const std::string& backup_dir() const { return backup_dir_; }
  // Whether a file of the backup folder so named is a complete backup (temporaries being
  // written are hidden).
  static bool is_backup_name(const std::string& name);

  // --- the file format ---
  // One member of a backup: its name in the file and the file it is read from.
  struct BackupMember {
    std::string name;
    std::filesystem::path source;
  };

  std::string derive_key(std::string_view salt) const;
  // A version-1 file of `data` (the database alone).
  std::string encrypt_backup(std::string_view data) const;
  // The database of a file of either version. Throws std::runtime_error ("Unsupported backup
  // version: 3", a short file, a failed tag, bad gzip data, damaged members); never answers
  // unauthenticated bytes.
  std::string decrypt_backup(std::string_view encrypted) const;
  // The version-2 file of `members` (the database first, named BACKUP_DATABASE_MEMBER),
  // streamed through gzip and GCM into `out_fd`; a file other than the database that is gone
  // by the time it is read is left out.
  void encrypt_members(const std::vector<BackupMember>& members, int out_fd) const;
  // Decrypts `source`: its database into `out_fd` and, when `files_dir` is given, the other
  // members of a version-2 file into new private files under it at their names. The compressed
  // payload stays in a private temporary in `work_dir` until its tag is checked, so nothing
  // unauthenticated is decompressed; the database's first bytes must read as a SQLite header
  // of the size it declares before any of it is written. Throws as decrypt_backup; what was written
  // is then to be dropped.
  void decrypt_file(const std::filesystem::path& source, int out_fd,
                    const std::filesystem::path& work_dir,
                    const std::optional<std::filesystem::path>& files_dir = std::nullopt) const;
  // A new file readable by its owner only, hidden beside `near` and named after it, ending in
  // `suffix`; its descriptor goes to `fd`.
  static std::filesystem::path private_file_beside(const std::filesystem::path& near,
                                                   std::string_view suffix, utils::UniqueFd& fd);

  // --- backups and the folder ---
  // One backup at a time (across processes too): {success, local_path, filename, size_bytes,
  // timestamp, uploaded, backup, live[, upload_error, backup_id]}, or {success false, error};
  // `backup` and `live` are the holdings (store_holdings) of the file and of the live store;
  // `skipped` the files of the carried folders left out as no regular files. File names never
  // repeat. A written file is success: upload and callback failures only show in upload_error or
  // the log. Never throws.
  json create_backup(bool upload = true);
  // Newest first: {filename, path, size_bytes, created_at} of the complete ".qvb" files.
  std::vector<json> list_local_backups() const;
  void cleanup_old_local_backups(size_t keep_count = MAX_LOCAL_BACKUPS) const;
  void set_on_backup_complete(Callback callback);

  // --- the cloud ---
  json upload_backup(const std::filesystem::path& file, const std::string& filename) const;
  json list_server_backups() const;
  // Writes downloaded_<id>.qvb in the backup folder after a whole 200 answer.
  json download_backup(const std::string& backup_id) const;
  void set_account_key(const std::string& credential);

  // --- restore ---
  // Decrypts into a private temporary, brings it to the store's layout and checks it
  // (integrity_check, the invoice chain, each issuer's event chain) and compares it with the
  // live store (compare_for_restore, with the files of the data folder the backup's would set
  // aside). A backup that lacks or holds otherwise anything of the live store, sets files aside
  // or holds another installation's chains, is restored only with the comparison's own
  // confirmation; a confirmation sent must be that one in any case (restore_confirmed):
  // otherwise {success false, needs_confirmation true, error, backup, live, missing_count,
  // missing_records, differences, other_installation, files_aside_count, files_aside,
  // confirmation, files_missing_count, files_missing, archives} and nothing changes:
  // `archives` are the split's archives the backup carries ({file, invoice_count}),
  // `files_missing` the first archive its store notes that neither it nor the data folder holds.
  // The comparison, and all that follows until the live file is replaced, runs under the chain
  // lock and with the live store's writes closed (utils::sqlite::WritesClosed), the scheduler
  // held off: it raises the backup's number floors past every number the live store and its
  // record files used, keeps a safety copy ("<db>.pre_restore", and another at `keep_copy` when
  // given), puts the record files and keys of a version-2 file into the data folder (a
  // differing file there moved aside as "<name>.pre_restore") and only then copies the database
  // into the live file (PendingRestore); a kill on the way is finished by the next start
  // (finish_interrupted_restore), and a restore one left waiting refuses to begin. {success,
  // backup, live, missing_count, missing_records, differences, other_installation, archives,
  // files_missing_count, files_missing, files_restored, keys_restored, files_aside_count,
  // files_aside, set_aside}, the files set aside
  // every one, as the finish found the data folder (PendingRestore::finish); {success false, error,
  // files_error} when the files could not be put in place, or {success false, error}: the files
  // placed are then taken back and the database is unchanged. Never throws.
  json restore_backup(const std::filesystem::path& backup_path, std::string_view confirmation = {},
                      const std::filesystem::path& keep_copy = {});
  // What a backup holds beside the live store, without restoring it: {success} and the fields
  // of compare_for_restore (its confirmation among them), or {success false, error}, after the
  // same checks as a restore.
  json describe_backup(const std::filesystem::path& backup_path);
  // Whether a restore waits to be finished by the start (a process was killed during one).
  bool restore_pending() const;

  // --- the idle scheduler ---
  void start_idle_backup(int idle_minutes = 30, int min_backup_interval_hours = 12,
                         Callback on_complete = nullptr);
  // Wakes the scheduler and waits at most 5 s for it to end; a backup still running then ends
  // in the background and is joined when the service is destroyed.
  void stop_scheduled_backups();
  void record_activity();
  void set_busy(bool busy);
  json force_backup(bool upload = true);
  // {last_backup, is_busy, idle_minutes, scheduler_running}.
  json get_backup_status() const;
  bool should_idle_backup() const;
  bool should_backup() const;

 private:
  // The live database copied by the backup API into a private temporary of the work folder.
  std::filesystem::path take_snapshot() const;
  // The regular files of the data folder a backup carries beside the database (the carried
  // folders' and BACKUP_DOCUMENT_FILES), but the copies restores and new keys set aside
  // (is_set_aside_name); the names of the others (links, devices) are added to `skipped`.
  std::vector<BackupMember> data_files(json& skipped) const;
  // Removes what killed backups and restores left: the work folder's content but a restore
  // marked to be finished, and the backup folder's temporaries. Only while no other process
  // works in the folder.
  void remove_leftovers() const;
  // The work folder locked against other processes' backups and restores, as
  // lock_backup_work_folder.
  utils::UniqueFd lock_work_folder(bool wait) const;
  std::string credential() const;
  bool cloud_configured() const;
  void scheduler_loop(std::stop_token stop);
  std::chrono::steady_clock::time_point steady_now() const;

  const std::string db_path_;
  const std::filesystem::path data_dir_;  // the database's folder
  const std::filesystem::path work_dir_;  // BACKUP_WORK_FOLDER in it
  const std::string password_;
  const std::string server_url_;
  const std::string backup_dir_;
  const std::string ca_bundle_path_;
  const std::function<std::chrono::steady_clock::time_point()> steady_clock_;

  mutable std::mutex mutex_;  // guards the fields below
  std::string credential_;
  Callback on_backup_complete_;
  std::optional<std::chrono::system_clock::time_point> last_backup_;  // wall clock, for status
  std::optional<std::chrono::steady_clock::time_point> last_backup_steady_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;
  bool is_busy_ = false;
  std::chrono::minutes idle_threshold_{30};
  std::chrono::hours min_backup_interval_{12};
  std::chrono::hours backup_interval_{DEFAULT_BACKUP_INTERVAL_HOURS};

  std::mutex backup_mutex_;  // held for a whole backup or restore

  mutable std::mutex scheduler_mutex_;  // guards the scheduler's thread and loop_running_
  std::condition_variable_any wake_;
  bool loop_running_ = false;
  std::condition_variable loop_ended_;
  std::jthread scheduler_;
};

// A plain database file (a copy of a store, neither encrypted nor carrying files) on the road
// of a backup: copied into a candidate of its own by the backup API, then described or
// restored over the live store at `db_path` exactly as describe_backup and restore_backup do
// (the same checks, question, write gate, number floors, safety copies and finishing), with
// their answers.
json describe_database_file(const std::filesystem::path& db_path,
                            const std::filesystem::path& source);
json restore_database_file(const std::filesystem::path& db_path,
                           const std::filesystem::path& source, std::string_view confirmation,
                           const std::filesystem::path& keep_copy = {});

}  // namespace qv::services
