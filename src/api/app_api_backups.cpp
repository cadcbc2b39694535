// The bridge's backup card and database size check: the backup settings, the backup password,
// a backup made at once, the backup folder, and the split of a database grown past its limit
// with the two events that frame it.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/issuing/issuer_repository.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
namespace own_keys = services::own_key_service;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

constexpr int64_t DEFAULT_IDLE_MINUTES = 30;

json settings_map(const config::SecureConfig& settings) {
  json stored = settings.get_backup_settings();
  return stored.is_object() ? stored : json::object();
}

// The idle minutes a page sends: 30 for a missing, zero, empty or non-integer value, a
// fraction cut toward zero, never below 1.
int64_t sent_idle_minutes(const json& payload) {
  const json value = payload.value("idle_minutes", json());
  if (!utils::truthy(value)) return DEFAULT_IDLE_MINUTES;
  const std::optional<int64_t> minutes = utils::to_int(value);
  return minutes ? std::max<int64_t>(1, *minutes) : DEFAULT_IDLE_MINUTES;
}

// Clears the busy mark however the backup ends, which also restarts the idle clock.
class BusyMark {
 public:
  explicit BusyMark(services::BackupService& service) : service_(service) {
    service_.set_busy(true);
  }
  ~BusyMark() { service_.set_busy(false); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  services::BackupService& service_;
};

}  // namespace

int64_t AppApi::stored_idle_minutes(const json& settings) {
  const json value = settings.value("idle_minutes", json());
  if (!utils::truthy(value)) return DEFAULT_IDLE_MINUTES;
  const std::optional<int64_t> minutes = utils::to_int(value);
  if (!minutes) throw std::invalid_argument("idle_minutes is not a number");
  return *minutes;
}

json AppApi::get_backup_settings() const {
  const json settings = settings_map(*secure_config_);
  bool has_password = false;
  try {
    has_password = utils::truthy(secure_config_->get(std::string(services::BACKUP_PASSWORD_KEY)));
  } catch (const std::exception&) {
    // An unreadable password counts as none.
  }
  const json last = settings.value("last_backup", json());
  return {{"ok", true},
          {"enabled", utils::truthy(settings.value("enabled", json(true)))},
          {"idle_minutes", stored_idle_minutes(settings)},
          {"has_custom_password", has_password},
          {"last_backup_at", utils::truthy(last) ? last : json()}};
}

json AppApi::save_backup_settings(const json& payload_arg) {
  const json payload = payload_arg.is_object() ? payload_arg : json::object();
  const bool enabled = utils::truthy(payload.value("enabled", json(true)));
  const int64_t minutes = sent_idle_minutes(payload);
  // Only these two keys change; last_backup and every other stored key stay.
  secure_config_->update_backup_settings([&](json& settings) {
    if (!settings.is_object()) settings = json::object();
    settings["enabled"] = enabled;
    settings["idle_minutes"] = minutes;
  });
  return {{"ok", true}};
}

json AppApi::set_backup_password(const json& password_arg) {
  const std::string password = utils::strip(text_or_empty(password_arg));
  // The settings store keeps it encrypted; a running service keeps the one it was built with.
  secure_config_->set(std::string(services::BACKUP_PASSWORD_KEY),
                      password.empty() ? json() : json(password));
  // The first password brings the service up, so a backup can be forced at once.
  if (!backup_service_ && !password.empty()) {
    try {
      backup_service_ = services::BackupService::from_settings(storage_service_->db_path());
      start_idle_backups();
    } catch (const std::exception& e) {
      logger()->error("Backup service init failed (non-fatal): {}", e.what());
    }
  }
  return {{"ok", true}, {"has_custom_password", !password.empty()}};
}

std::string AppApi::stored_backup_password() const {
  const json stored = secure_config_->get(std::string(services::BACKUP_PASSWORD_KEY), "");
  return stored.is_string() ? utils::strip(stored.get<std::string>()) : std::string();
}

json AppApi::restore_encrypted_backup(const std::string& source, const std::string& password,
                                      const std::string& confirmation, const fs::path& keep_copy) {
  std::optional<BusyMark> busy;
  if (backup_service_) busy.emplace(*backup_service_);
  services::BackupService restorer({.db_path = storage_service_->db_path(), .password = password});
  return restorer.restore_backup(source, confirmation, keep_copy);
}

json AppApi::preview_encrypted_backup(const std::string& source, const std::string& password) {
  services::BackupService reader({.db_path = storage_service_->db_path(), .password = password});
  return preview_answer(reader.describe_backup(source));
}

json AppApi::preview_answer(const json& described) {
  if (described.value("success", json()) != true) {
    return {{"ok", false},
            {"reason", "backup_not_restored"},
            {"error", described.value("error", json("the backup could not be read"))}};
  }
  // A restore that would lose what the agency holds is not asked for: no confirmation lets it.
  const json carried = described.value("carried_back", json::object());
  if (carried.is_object() && !carried.value("withheld", "").empty()) {
    return {{"ok", false},
            {"reason", "backup_not_restored"},
            {"error", carried["withheld"]},
            {"carried_back", carried}};
  }
  return confirmation_answer(described);
}

json AppApi::confirmation_answer(const json& preview) {
  json answer = {{"ok", false}, {"reason", "confirm_restore"}, {"needs_confirmation", true}};
  for (const char* key :
       {"backup", "live", "missing_count", "missing_records", "differences", "other_installation",
        "files_aside_count", "files_aside", "files_missing_count", "files_missing", "archives",
        "carried_back", "confirmation"}) {
    answer[key] = preview.value(key, json());
  }
  return answer;
}

namespace {

// Whether the restored store holds one of its own rows that `where` keeps; false when the table
// or a column is missing (a store of before).
bool holds_own(const services::StorageService& store, const std::string& table,
               const std::string& where) {
  try {
    return store.with_connection([&](utils::sqlite::Connection& conn) {
      return conn.has_table(table) &&
             !conn.query_one("SELECT 1 FROM " + table +
                             " WHERE COALESCE(origin_device_id, '') = '' AND (" + where +
                             ") LIMIT 1")
                  .is_null();
    });
  } catch (const std::exception& e) {
    logger()->warn("The restored {} cannot be read: {}", table, e.what());
    return false;
  }
}

// Whether the installation the restore came from mailed anything: a quote or contract marked
// sent by its mail, or an e-invoice its first mail of an invoice made.
bool installation_mailed(const services::StorageService& store, const fs::path& data) {
  if (holds_own(store, "budgets", "sent_at IS NOT NULL") ||
      holds_own(store, "contracts", "sent_at IS NOT NULL")) {
    return true;
  }
  std::error_code absent;
  for (fs::directory_iterator it(data / "invoices", absent), end; !absent && it != end;
       it.increment(absent)) {
    const services::CarriedDocuments* kind =
        services::carried_document("invoices/" + it->path().filename().string());
    if (kind && kind->folder == "invoices") return true;
  }
  return false;
}

}  // namespace

json AppApi::replace_keys_restored_without_password() const {
  json replaced = json::array();
  const json issuers = storage_service_->get_all_issuers();
  for (const json& issuer : issuers.is_array() ? issuers : json::array()) {
    const std::string nif = text_or_empty(issuer.value("nif", json()));
    try {
      if (nif.empty() || !own_keys::key_file_without_entry(nif, secure_config_.get())) continue;
      std::string country = text_or_empty(issuer.value("country_code", json()));
      if (country.empty()) country = "ESP";
      const own_keys::OwnKeyEntry made = own_keys::create(
          nif, text_or_empty(issuer.value("name", json())), country, secure_config_.get());
      const fs::path data = fs::path(storage_service_->db_path()).parent_path();
      replaced.push_back({{"nif", nif},
                          {"file", fs::relative(made.path, data).generic_string()},
                          {"fingerprint", own_keys::short_fingerprint(made.fingerprint)}});
    } catch (const std::exception& e) {
      logger()->error("The restored key of issuer {} was not replaced: {}", nif, e.what());
    }
  }
  return replaced;
}

json AppApi::restore_report(const json& restored) const {
  json enter_again = json::array();
  // The settings name the active issuer, and never travel in a backup: on another machine they
  // name none, or one the restored store lacks, until one is chosen again.
  bool issuer_chosen = false;
  try {
    issuer_chosen = !services::IssuerRepository(storage_service_).get_active().is_null();
  } catch (const std::exception& e) {
    logger()->warn("The active issuer after the restore cannot be read: {}", e.what());
  }
  if (!issuer_chosen) enter_again.push_back({{"kind", "active_issuer"}});
  // A key's password is random and stays in the settings of the machine that made it, which
  // never travel in a backup: a key that came back without an entry here is replaced by a new
  // one, its file kept aside, so that the next invoice is signed; no one could type its password.
  const json keys_replaced = replace_keys_restored_without_password();
  // A key came back usable only when this machine's settings name it with a password that
  // opens it.
  const json entries = secure_config_->get(std::string(services::own_key_service::OWN_KEYS_KEY));
  const fs::path data = fs::path(storage_service_->db_path()).parent_path();
  for (const json& key : restored.value("keys_restored", json::array())) {
    const fs::path file = data / key.get<std::string>();
    bool usable = std::any_of(keys_replaced.begin(), keys_replaced.end(),
                              [&](const json& made) { return made.at("file") == key; });
    if (entries.is_object()) {
      for (const auto& [nif, entry] : entries.items()) {
        const services::own_key_service::OwnKeyEntry own =
            services::own_key_service::OwnKeyEntry::from_dict(entry);
        std::error_code error;
        if (!own.path.empty() && fs::equivalent(own.path, file, error) &&
            !services::own_key_service::credential_fingerprint(own.path, own.password).empty()) {
          usable = true;
        }
      }
    }
    if (!usable) enter_again.push_back({{"kind", "key_password"}, {"file", key}});
  }
  // Only what the installation had is asked for: a certificate where its records went to the
  // agency, or were signed while no key of its own came back; the mail's password where it
  // mailed.
  const std::string certificate = secure_config_->get_certificate_path();
  std::error_code error;
  const bool had_certificate =
      holds_own(*storage_service_, "invoices",
                "environment IN ('preproduction', 'production')") ||
      (restored.value("keys_restored", json::array()).empty() &&
       holds_own(*storage_service_, "invoices", "signed_xml LIKE '%<ds:Signature%'"));
  if (had_certificate && (certificate.empty() || !fs::exists(certificate, error))) {
    enter_again.push_back({{"kind", "certificate"}});
  }
  if (!secure_config_->is_smtp_configured() && installation_mailed(*storage_service_, data)) {
    enter_again.push_back({{"kind", "mail_password"}});
  }
  return {{"restored",
           {{"files", restored.value("files_restored", json(0))},
            {"keys", restored.value("keys_restored", json::array())}}},
          {"files_aside_count", restored.value("files_aside_count", json(0))},
          {"files_aside", restored.value("files_aside", json::array())},
          {"set_aside", restored.value("set_aside", json::array())},
          {"missing_count", restored.value("missing_count", json(0))},
          {"files_missing_count", restored.value("files_missing_count", json(0))},
          {"files_missing", restored.value("files_missing", json::array())},
          {"archives", restored.value("archives", json::array())},
          {"other_installation", restored.value("other_installation", json(false))},
          {"carried_back", restored.value("carried_back", json())},
          {"keys_replaced", keys_replaced},
          {"enter_again", enter_again}};
}

json AppApi::force_backup() {
  if (!backup_service_) return {{"ok", false}, {"reason", "no_service"}};
  json result;
  {
    const BusyMark busy(*backup_service_);
    result = backup_service_->force_backup(true);
  }
  if (result.value("success", json()) != true) {
    const json error = result.value("error", json());
    return {{"ok", false}, {"error", utils::truthy(error) ? error : json("backup_failed")}};
  }
  const json upload_error = result.value("upload_error", json());
  json answer = {{"ok", true},
                 {"size_bytes", utils::to_int(result.value("size_bytes", json(0))).value_or(0)},
                 {"uploaded", utils::truthy(result.value("uploaded", json(false)))},
                 {"filename", text_or_empty(result.value("filename", json("")))},
                 {"upload_error", utils::truthy(upload_error) ? upload_error : json()}};
  // The files left out (links and other kinds of files) are told, never skipped in silence.
  const json skipped = result.value("skipped", json::array());
  if (!skipped.empty()) answer["skipped"] = skipped;
  return answer;
}

json AppApi::open_backup_folder() const {
  const std::string folder = services::BackupService::default_backup_dir();
  fs::create_directories(folder);
  return {{"ok", utils::open_folder(folder, folder, file_launcher())}, {"path", folder}};
}

void AppApi::set_backup_ca_bundle(std::string ca_bundle_path) {
  if (!backup_service_) return;
  backup_service_->stop_scheduled_backups();
  backup_service_ = services::BackupService::from_settings(storage_service_->db_path(),
                                                           std::move(ca_bundle_path));
  start_idle_backups();
}

void AppApi::try_init_database_manager() {
  try {
    // An installation that takes part in a hub never splits its database.
    if (hub_role() != "off") return;
    database_manager_ = std::make_shared<services::DatabaseManager>(
        storage_service_->db_path(), std::nullopt,
        [this](double current_size_mb) {
          try {
            emit("db:split:start", {{"current_size_mb", current_size_mb}});
          } catch (const std::exception& e) {
            logger()->error("db:split:start emit failed: {}", e.what());
          }
        },
        [this](const json& result) {
          try {
            emit("db:split:done", result.is_object() ? result : json::object());
          } catch (const std::exception& e) {
            logger()->error("db:split:done emit failed: {}", e.what());
          }
        });
  } catch (const std::exception& e) {
    logger()->error("Database manager init failed (non-fatal): {}", e.what());
    database_manager_.reset();
  }
}

json AppApi::check_db_size_after_invoice() {
  if (!database_manager_) return {{"ok", false}, {"reason", "no_manager"}};
  if (!database_manager_->needs_split()) {
    return {{"ok", true},
            {"split_performed", false},
            {"current_size_mb", database_manager_->get_db_size_mb()}};
  }
  // The queue is asked to send what waits; the split does not wait for that run.
  const auto process_queue = [this]() -> json {
    try {
      services::BackgroundService* queue = background_service();
      if (queue == nullptr) throw std::runtime_error("background_service is not available");
      queue->trigger_now();
    } catch (const std::exception& e) {
      logger()->error("trigger_now during split failed: {}", e.what());
    }
    return json::array({0, 0});
  };
  const json result = database_manager_->check_and_split_if_needed(process_queue);
  json answer = {{"ok", true}};
  if (result.is_object()) {
    for (const auto& [key, value] : result.items()) answer[key] = value;
  }
  return answer;
}

void AppApi::register_backup_methods() {
  methods_.add({.name = "get_backup_settings"},
               [this](const Args&) { return get_backup_settings(); });
  methods_.add({.name = "save_backup_settings"},
               [this](const Args& args) { return save_backup_settings(args[0]); });
  methods_.add({.name = "set_backup_password"},
               [this](const Args& args) { return set_backup_password(args[0]); });
  methods_.add({.name = "force_backup"}, [this](const Args&) { return force_backup(); });
  methods_.add({.name = "open_backup_folder"},
               [this](const Args&) { return open_backup_folder(); });
  methods_.add({.name = "check_db_size_after_invoice"},
               [this](const Args&) { return check_db_size_after_invoice(); });
  register_csv_import_methods();
}

}  // namespace qv::api
