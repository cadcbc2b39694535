// The settings store: one JSON object file, secure_config.json, in the application data folder.
// Every instance on one file shares one in-memory map, refilled when an instance is constructed
// and the file changed on disk (a file that stops loading leaves the map as it last loaded);
// every change rewrites the whole file. Secrets are plain in memory and protected for the
// current user in the file. Typed accessors for the credentials, collections, currency, mail,
// backup, signature and hub settings stand on get, set and update.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::config {

// The places in the settings file that hold secrets: member names separated by "/", "*" for
// every member of an object. A new secret setting needs a new entry here.
inline constexpr std::array<std::string_view, 11> SECRET_PATHS = {
    "certificate_password", "issuer_certificates/*/password",
    "issuer_stripe_keys/*", "smtp/password",
    "backup_password",      "backup_custom_password",
    "hub_settings/token",   "own_signing_keys/*/password",
    "cloud_account_token",  "backup_account_key",
    "hub_settings/device_secret",
};

// Collections preferences.
inline constexpr std::array<int, 3> REMINDER_OFFSETS_DEFAULT = {3, 15, 30};
inline constexpr std::size_t REMINDER_OFFSETS_MAX = 6;
inline constexpr std::size_t REMINDER_NOTE_MAX = 2000;
inline constexpr int REMINDER_MAX_PER_RUN_LIMIT = 500;
inline constexpr std::string_view MANDATE_RETURN_URL_DEFAULT =
    "https://www.quorvanta.com/mandato-confirmado/";

// The foreign currencies with European Central Bank reference rates, in the ECB's order.
inline constexpr std::array<std::string_view, 29> ECB_CURRENCIES = {
    "USD", "JPY", "CZK", "DKK", "GBP", "HUF", "PLN", "RON", "SEK", "CHF",
    "ISK", "NOK", "TRY", "AUD", "BRL", "CAD", "CNY", "HKD", "IDR", "ILS",
    "INR", "KRW", "MXN", "MYR", "NZD", "PHP", "SGD", "THB", "ZAR"};

// Hub settings: the defaults are also the list of members that set_hub_settings keeps.
inline constexpr std::string_view HUB_CLOUD_URL = "https://hub.quorvanta.com";
extern const json HUB_DEFAULTS;

// A Stripe key is listed as its first STRIPE_MASK_PREFIX and last STRIPE_MASK_SUFFIX code
// points only when it has at least STRIPE_MASK_MIN_LENGTH, so most of it stays hidden.
inline constexpr std::size_t STRIPE_MASK_PREFIX = 8;
inline constexpr std::size_t STRIPE_MASK_SUFFIX = 4;
inline constexpr std::size_t STRIPE_MASK_MIN_LENGTH = 28;
inline constexpr std::string_view STRIPE_MASK_ELLIPSIS = "\u2026";

// Reminder day offsets from a list or a text ("3; 15,30"): whole days 1 to 365, sorted, without
// repeats, at most REMINDER_OFFSETS_MAX; the defaults when nothing usable is given.
std::vector<int> clean_reminder_offsets(const json& value);

struct CertificatePair {
  std::string path;
  std::string password;
};

struct IssuerStripeKey {
  std::string nif;
  std::string key;
};

class SecureConfig {
 public:
  static constexpr std::string_view DEFAULT_FILE_NAME = "secure_config.json";
  static constexpr std::string_view ISSUER_CERTS_KEY = "issuer_certificates";
  static constexpr std::string_view ISSUER_STRIPE_KEY = "issuer_stripe_keys";
  static constexpr std::string_view COLLECTIONS_KEY = "collections";
  static constexpr std::string_view CURRENCY_KEY = "currencies";
  static const json COLLECTIONS_DEFAULTS;
  static const json CURRENCY_DEFAULTS;

  // Attaches to the shared map of <application data folder>/<config_file>, refilling it when
  // the file's modification time differs from the one recorded at the last load or save.
  // Throws when the application data folder cannot be created.
  explicit SecureConfig(std::string_view config_file = DEFAULT_FILE_NAME);
  ~SecureConfig();
  SecureConfig(const SecureConfig&) = delete;
  SecureConfig& operator=(const SecureConfig&) = delete;

  // A copy of the value stored under `key`; null (or `default_value`) when the key is absent.
  // A key stored as null gives null.
  json get(const std::string& key) const;
  json get(const std::string& key, const json& default_value) const;

  // Stores the value and rewrites the whole file; true when the file was written. The value
  // stays in the map when the save fails. A value that cannot be written (text that is not
  // UTF-8) is refused: false, the map unchanged.
  bool set(const std::string& key, const json& value);

  // Read-change-set of one member, serialised with every other change on this file: `change`
  // gets the stored value (null when absent) and answers the new one, or nothing to leave the
  // member and the file as they are (the result is then false). `change` may read the store.
  using Change = std::function<std::optional<json>(const json& current)>;
  bool update(const std::string& key, const Change& change);
  // Stores every member of the object `members` in one change, written in one rewrite of the
  // file, as set stores one: a file that is replaced holds all of them or none.
  bool set_members(const json& members);

  // Refills the shared map from the file.
  void reload();

  // Why the settings file did not load at its last reading (it could not be read, or its
  // content is not a JSON object), empty when it loaded or a change wrote it since; secrets
  // that could not be unprotected do not count. A file that stops loading leaves the settings that last loaded in place, so a
  // failed reading is never taken for settings without a value.
  std::string load_error() const;
  // load_error while this process has never held settings that loaded (nor written the file
  // since): every value is unknown then, not only possibly stale. Empty otherwise.
  std::string never_loaded_error() const;

  // This instance's last error, empty when none occurred; a later success does not clear it.
  std::string get_last_error() const;
  std::string get_config_path() const;

  // Certificates and Stripe keys, keyed per issuer by normalise_cert_nif.
  static std::string normalise_cert_nif(std::string_view nif);
  std::string get_certificate_path() const;
  bool set_certificate_path(const std::string& path);
  // CERT_PASSWORD when set and not empty, else the stored password.
  std::string get_certificate_password() const;
  bool set_certificate_password(const std::string& password);
  // The issuer's own certificate, else the global pair.
  CertificatePair get_issuer_certificate(std::string_view nif) const;
  // A blank path removes the issuer's entry; false for a tax ID without key.
  bool set_issuer_certificate(std::string_view nif, std::string_view path,
                              const std::string& password);
  // True only when an entry was removed and the file written.
  bool delete_issuer_certificate(std::string_view nif);
  // Tax-ID key to certificate path, in entry order; never a password.
  json list_issuer_certificates() const;
  std::string get_issuer_stripe_key(std::string_view nif) const;
  // Stored trimmed; a blank key clears the issuer's slot.
  bool set_issuer_stripe_key(std::string_view nif, std::string_view key);
  // Tax-ID key to masked key, in entry order.
  json list_issuer_stripe_keys() const;
  // Every issuer with a non-empty key, in entry order, read at the call.
  std::vector<IssuerStripeKey> iter_issuer_stripe_keys() const;

  // Collections and currency preferences: the setters keep only known members and coerce and
  // clamp each value; the getters answer new maps with every member.
  json get_collections_settings() const;
  bool set_collections_settings(const json& values);
  json get_currency_settings() const;
  bool set_currency_settings(const json& values);

  // Mail account: stored as given, read back as stored (the defaults only when none is stored).
  json get_smtp_config() const;
  bool set_smtp_config(const json& config);
  // Read-change-set of the mail account: `change` edits the answer of get_smtp_config.
  bool update_smtp_config(const std::function<void(json& config)>& change);
  // Host, user and password all set.
  bool is_smtp_configured() const;

  // Backup preferences: stored as given, read back as stored.
  json get_backup_settings() const;
  bool set_backup_settings(const json& settings);
  // Read-change-set of the backup preferences (for example the last backup's time stamp).
  bool update_backup_settings(const std::function<void(json& settings)>& change);
  std::string get_backup_password() const;
  bool set_backup_password(const std::string& password);
  bool is_backup_configured() const;

  bool get_pdf_visual_signature() const;
  bool set_pdf_visual_signature(const json& enabled);

  // Hub settings: read as the defaults overlaid with every stored member; stored with exactly
  // the members of HUB_DEFAULTS.
  json get_hub_settings() const;
  bool set_hub_settings(const json& settings);
  // Read-change-set of the hub settings: `change` edits the answer of get_hub_settings, which
  // is then stored as set_hub_settings stores it.
  bool update_hub_settings(const std::function<void(json& settings)>& change);

 private:
  struct Shared;
  // The entry of one settings file, created on first use and kept for the process.
  static std::shared_ptr<Shared> shared_entry(const std::string& path);
  void record_error(const std::string& message) const;
  // The one change of the file: `change` gets the stored values of `keys` (null when absent) as
  // an object and answers the members to store, or nothing to leave the file as it is.
  bool change_members(const std::vector<std::string>& keys,
                      const std::function<std::optional<json>(const json& current)>& change);

  std::string config_path_;
  std::shared_ptr<Shared> shared_;
  // Guarded by the shared entry's mutex.
  mutable std::string last_error_;
};

// The process-wide instance, created on the first call.
SecureConfig& get_secure_config();

}  // namespace qv::config
