// The program's own signing key of an issuer without a certificate: an RSA key with a
// self-signed certificate in a password-protected PKCS#12 file in the keys folder, recorded per
// issuer in the settings group own_signing_keys; its fingerprints, export, backup and removal.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/secure_config.h"
#include "utils/json_fwd.h"
#include "utils/pkcs12.h"

namespace qv::services::own_key_service {

inline constexpr std::string_view OWN_KEYS_KEY = "own_signing_keys";
inline constexpr std::string_view KEY_ORGANIZATION = "Quorvanta own key";
inline constexpr int KEY_SIZE = 3072;
inline constexpr int VALID_DAYS = 3652;
inline constexpr std::size_t MIN_PASSPHRASE = 8;
// What follows a key file's name when it is kept aside, no entry naming it, for a new key.
inline constexpr std::string_view ORPHAN_SUFFIX = ".orphan-";

// An own-key refusal; `reason` is the lower-case code the page translates.
class OwnKeyError : public std::runtime_error {
 public:
  explicit OwnKeyError(std::string reason, const std::string& message = "");
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// One issuer's stored entry; it holds the key file's password, so it stays with internal callers.
struct OwnKeyEntry {
  // Where the key file is today; the settings keep it relative to the data folder.
  std::string path;
  std::string password;
  std::string fingerprint;
  std::string created_at;  // local time, "YYYY-MM-DDTHH:MM:SS"

  json to_dict() const;
  static OwnKeyEntry from_dict(const json& entry);
};

// What the page may see of an own key.
struct PublicInfo {
  std::string fingerprint;
  std::string short_;
  std::string created_at;

  json to_dict() const;  // {"fingerprint", "short", "created_at"}
};

// Each operation takes the tax ID in any form (normalised like the certificate settings) and
// the settings store, the application's one when none is given. Key files are written, moved
// and removed under the gate of the database beside the keys folder (utils::CarriedFilesWrite):
// a write waits for a restore under way, and is refused while one killed on its way waits.

// The issuer's entry when its key file exists; none otherwise and on any failure (logged).
std::optional<OwnKeyEntry> get_entry(std::string_view nif, config::SecureConfig* store = nullptr);
// Whether the issuer's key file is in the keys folder while the settings, read as they are, hold
// no usable entry for it: a key that came back with a restore, its password left with the other
// machine's settings. Throws OwnKeyError "settings_unreadable" instead of answering true when
// the last reading of the settings failed, and the store's error when the group is not an
// object: a failed reading is never an absent entry.
bool key_file_without_entry(std::string_view nif, config::SecureConfig* store = nullptr);
// The key file the settings name for the issuer when no file is there (a data folder copied
// without its keys, a file removed); none without an entry or when its file exists. Throws as
// key_file_without_entry when the settings cannot be read.
std::optional<std::string> missing_key_file(std::string_view nif,
                                            config::SecureConfig* store = nullptr);
// The key file and its password, as a certificate's credentials.
std::optional<config::CertificatePair> credentials(std::string_view nif,
                                                   config::SecureConfig* store = nullptr);
std::optional<PublicInfo> public_info(std::string_view nif, config::SecureConfig* store = nullptr);

// Creates the issuer's RSA-3072 key and certificate, writes the key file and records the entry.
// Refuses (OwnKeyError) an empty tax ID and an issuer that has a usable key; never overwrites a
// key file (one without an entry is kept aside under a new name).
OwnKeyEntry create(std::string_view nif, std::string_view issuer_name = "",
                   std::string_view country = "ESP", config::SecureConfig* store = nullptr,
                   const std::optional<std::filesystem::path>& keys_dir = std::nullopt);

// SHA-256 of the certificate's SubjectPublicKeyInfo as 16 groups of 4 upper-case hex digits.
std::string fingerprint_of_certificate(const utils::Certificate& certificate);
// The first four groups of a fingerprint.
std::string short_fingerprint(std::string_view fingerprint);
// The key fingerprint of any PKCS#12 credential; empty when it cannot be opened.
std::string credential_fingerprint(const std::string& path, const std::string& password);

// Writes the key's certificate as PEM to `destination` and answers it.
std::string export_public(std::string_view nif, const std::string& destination,
                          config::SecureConfig* store = nullptr);
// Writes key and certificate as PKCS#12 under `passphrase` to `destination` and answers it.
std::string export_backup(std::string_view nif, const std::string& destination,
                          const std::string& passphrase, config::SecureConfig* store = nullptr);
// Installs a backup made for this issuer under a new random password; answers the new entry.
OwnKeyEntry import_backup(std::string_view nif, const std::string& source,
                          const std::string& passphrase, config::SecureConfig* store = nullptr,
                          const std::optional<std::filesystem::path>& keys_dir = std::nullopt);
// Forgets the issuer's key and removes its file; false when there was no entry.
bool delete_(std::string_view nif, config::SecureConfig* store = nullptr,
             const std::optional<std::filesystem::path>& keys_dir = std::nullopt);

}  // namespace qv::services::own_key_service
