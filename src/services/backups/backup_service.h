// Encrypted backups of the database: the ".qvb" file (version, salt, nonce, then the gzip
// member of the database under AES-256-GCM with a PBKDF2-HMAC-SHA256 key), the snapshot and the
// local folder with its retention, the cloud backup client, the restore and the idle scheduler.
#pragma once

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

inline constexpr uint32_t BACKUP_VERSION = 1;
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
  std::string server_url;      // https:// only; trailing "/" removed
  std::string backup_dir;      // empty: $APPDATA (else the home folder)/Quorvanta/backups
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

  // --- the file format ---
  std::string derive_key(std::string_view salt) const;
  std::string encrypt_backup(std::string_view data) const;
  // Throws std::runtime_error ("Unsupported backup version: 2", a short file, a failed tag,
  // bad gzip data); never answers unauthenticated bytes.
  std::string decrypt_backup(std::string_view encrypted) const;
  // The same, file to file: the gzip of `source` streamed through GCM into `out_fd`.
  void encrypt_file(const std::filesystem::path& source, int out_fd) const;
  // Decrypts `source` into `out_fd`, the compressed payload kept in a private temporary in
  // `work_dir` until its tag is checked, so nothing unauthenticated is decompressed. Throws as
  // decrypt_backup; what was written to `out_fd` is then to be dropped.
  void decrypt_file(const std::filesystem::path& source, int out_fd,
                    const std::filesystem::path& work_dir) const;
  // A new file readable by its owner only, hidden beside `near` and named after it, ending in
  // `suffix`; its descriptor goes to `fd`.
  static std::filesystem::path private_file_beside(const std::filesystem::path& near,
                                                   std::string_view suffix, utils::UniqueFd& fd);

  // --- backups and the folder ---
  // One backup at a time: {success, local_path, filename, size_bytes, timestamp, uploaded[,
  // upload_error, backup_id]}, or {success false, error}. A written file is success: upload
  // and callback failures only show in upload_error or the log. Never throws.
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
  // (integrity_check, both chains); then, under the chain lock and with the scheduler held
  // off, keeps a safety copy and copies it into the live file. {success[, error]}; never
  // throws, and changes nothing on any refusal.
  json restore_backup(const std::filesystem::path& backup_path);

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
  // The live database copied by the backup API into a private temporary beside it.
  std::filesystem::path take_snapshot() const;
  std::string credential() const;
  bool cloud_configured() const;
  void scheduler_loop(std::stop_token stop);
  std::chrono::steady_clock::time_point steady_now() const;

  const std::string db_path_;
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

}  // namespace qv::services
