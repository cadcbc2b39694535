/*
 * Makes, stores, reads back and removes the RSA keys with which issuers sign when they have no
 * certificate of their own. A key lives in two places that must agree: a PKCS#12 file and an entry
 * in the settings group holding its path and password. create and import_backup both end in
 * store_key, which writes the file and the entry inside one settings update. Readers go through
 * get_entry or credentials, and the exports then open the file with the stored password. Tax IDs
 * are normalised by norm before they serve as keys of the group, so different spellings reach the
 * same entry.
 */
#include "services/signing/own_key_service.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "config/settings.h"
#include "config/stored_paths.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/carried_files_gate.h"
#include "utils/clock.h"
#include "utils/countries.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services::own_key_service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PASSWORD_BYTES = 32;
// 20 bytes is the longest serial number X.509 allows; build_certificate drops one bit to stay
// within it.
constexpr std::size_t SERIAL_BYTES = 20;
// X.520 limits a common name to 64 characters, and OpenSSL refuses a longer one.
constexpr std::size_t CN_MAX = 64;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.own_key_service"); }

std::string norm(std::string_view nif) { return config::SecureConfig::normalise_cert_nif(nif); }

// The result refers to the caller's store, so that store must outlive the call.
config::SecureConfig& store_or_default(config::SecureConfig* store) {
  return store != nullptr ? *store : config::get_secure_config();
}

// A copy of the group; a stored value that is not an object is refused rather than replaced.
json entries_of(const json& group) {
  // Null stands for a group without any keys yet and becomes an empty object that entries can be
  // added to.
  if (group.is_null()) return json::object();
  if (!group.is_object()) throw std::runtime_error("the own key settings are not an object");
  return group;
}

json entries(config::SecureConfig& store) {
  return entries_of(store.get(std::string(OWN_KEYS_KEY)));
}

// An entry missing from settings whose last reading failed is not known to be missing.
void require_loaded(const config::SecureConfig& config) {
  if (const std::string error = config.load_error(); !error.empty()) {
    throw OwnKeyError("settings_unreadable", "The settings could not be read: " + error);
  }
}

// Looks only at the path and the file: an entry without a password still counts, so callers that
// need the password test it themselves. A failing exists check reads as no file.
bool usable(const json& entry) {
  if (!entry.is_object()) return false;
  std::string path = OwnKeyEntry::from_dict(entry).path;
  std::error_code ignored;
  return !path.empty() && fs::exists(path, ignored);
}

// The path is made absolute because key_files_write takes its parent: a relative "keys" would have
// an empty one.
fs::path keys_dir_or_default(const std::optional<fs::path>& keys_dir) {
  return fs::absolute(keys_dir ? *keys_dir : fs::path(config::get_data_subdir("keys")));
}

// A backup carries the keys folder beside the database of the same data folder: its key files
// are written under that database's gate, which a restore closes.
utils::CarriedFilesWrite key_files_write(const fs::path& keys_folder) {
  // For the folder /data/keys and a database file named app.db, the gate is that of /data/app.db.
  return utils::CarriedFilesWrite(keys_folder.parent_path() /
                                  fs::path(config::DATABASE_PATH).filename());
}

// "own_" + the issuer key + ".p12"; characters other than ASCII letters and digits are left
// out of the name, and a short digest of the whole key then keeps such names apart.
std::string key_file_name(const std::string& key) {
  // "B12345678" gives own_B12345678.p12. "B-1" is reduced to "B1" and gives own_B1_ plus eight hex
  // digits and .p12, so it can't collide with the file of "B1".
  std::string safe;
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) safe += c;
  }
  if (safe != key) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string digest = utils::sha256(key);
    safe += '_';
    for (std::size_t i = 0; i < 4; ++i) {
      // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would give
      // a negative index.
      safe += HEX[static_cast<unsigned char>(digest[i]) >> 4];
      safe += HEX[static_cast<unsigned char>(digest[i]) & 0x0F];
    }
  }
  return "own_" + safe + ".p12";
}

// URL-safe Base64 without padding of 32 secure random bytes: 43 characters.
std::string new_password() {
  std::string text = utils::base64_encode(utils::secure_random_bytes(PASSWORD_BYTES));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Both alphabets differ in these two characters alone, so "a+b/" becomes "a-b_".
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Fraction and offset are cleared so that the text ends at the seconds; it serves both as an
// entry's created_at and as the stamp of files kept aside.
std::string local_now_text() {
  utils::DateTime now = utils::now_local();
  now.microsecond = 0;
  now.utc_offset_seconds.reset();
  return utils::isoformat(now);
}

// A key file at `path` that no entry names is moved aside, never overwritten.
void keep_orphan_aside(const fs::path& path) {
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return;
  std::string stamp = local_now_text();
  // Colons are not allowed in Windows file names.
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string orphan = path.string() + std::string(ORPHAN_SUFFIX) + stamp;
  fs::path aside = orphan;
  // The stamp counts whole seconds, so a second file set aside within the same second gets "-1"
  // after it, the next "-2", until a name is free.
  for (int n = 1; fs::exists(aside, ignored); ++n) aside = orphan + "-" + std::to_string(n);
  // The throwing form of rename is used on purpose of the caller's order: if the move fails,
  // store_key stops before it writes a new key or entry.
  fs::rename(path, aside);
  logger()->warn("kept an own key file without settings entry aside as {}", aside.string());
}

// A key and the certificate that belongs to it. store_key and the exports use both without
// checking, so whoever fills this must set both, as load_p12 and create do.
struct LoadedKey {
  utils::PrivateKey key;
  utils::Certificate certificate;
};

// Opens a PKCS#12 file; file and decoding errors pass unchanged, a missing key or certificate
// is `invalid_key`.
LoadedKey load_p12(const std::string& path, const std::string& password) {
  utils::Pkcs12Contents contents =
      utils::parse_pkcs12(utils::read_certificate_file(path), password);
  if (!contents.key || !contents.certificate) {
    throw OwnKeyError("invalid_key", "PKCS#12 holds no key or certificate");
  }
  return {std::move(contents.key), std::move(contents.certificate)};
}

// The certificate is passed as both issuer and subject, which suits a self-signed one. "hash" is
// computed from the subject's public key, so the key must already be set on the certificate.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added; freeing
  // null does nothing.
  X509_EXTENSION_free(extension);
  if (!added) throw utils::CryptoError(utils::take_openssl_errors("could not add an extension"));
}

void add_name_entry(X509_NAME* name, int nid, const std::string& value) {
  // The first -1 takes the text up to its terminating zero, the second appends the entry after the
  // existing ones, and the 0 makes it a name component of its own.
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1) {
    throw utils::CryptoError(utils::take_openssl_errors("could not build the certificate name"));
  }
}

utils::PrivateKey generate_key() {
  utils::load_crypto_providers();
  // The size goes through variable arguments, where OpenSSL reads a size_t for RSA; without the
  // cast an int would be passed.
  utils::PrivateKey key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(KEY_SIZE)));
  if (!key) throw utils::CryptoError(utils::take_openssl_errors("RSA key generation failed"));
  return key;
}

// Builds in a fixed order: the subject is complete before it is copied as issuer, the public key
// is set before the extensions, and the signature comes last because it covers everything else.
utils::Certificate build_certificate(const utils::PrivateKey& key, const std::string& issuer_key,
                                     const std::string& issuer_name, const std::string& country) {
  utils::Certificate cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    throw utils::CryptoError(utils::take_openssl_errors("could not build the certificate"));
  }
  std::string random = utils::secure_random_bytes(SERIAL_BYTES);
  BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(random.data()),
                             static_cast<int>(random.size()), nullptr);
  // Halving the 160 random bits leaves at most 159, so the top bit is clear and the encoded serial
  // needs no leading zero byte that would make it 21 bytes long.
  bool serial_set = serial != nullptr && BN_rshift1(serial, serial) == 1 &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serial_set) throw utils::CryptoError(utils::take_openssl_errors("could not set the serial"));

  // This points into the certificate: entries added to it change the subject directly, and it must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string common_name = utils::first_chars(issuer_name, CN_MAX);
  if (common_name.empty()) common_name = utils::first_chars(issuer_key, CN_MAX);
  add_name_entry(name, NID_commonName, common_name);
  // import_backup reads this entry to tell whose key a backup holds, so it must stay the
  // normalised tax ID.
  add_name_entry(name, NID_serialNumber, issuer_key);
  add_name_entry(name, NID_organizationName, std::string(KEY_ORGANIZATION));
  add_name_entry(name, NID_countryName, country);
  // The name is copied here, so an entry added to the subject later would be absent from the
  // issuer, and the two would no longer match as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);

  std::time_t now = std::chrono::system_clock::to_time_t(utils::now_utc());
  constexpr std::time_t DAY = 24 * 60 * 60;
  // The start lies one day back, so a verifier whose clock runs some hours slow doesn't find the
  // certificate not yet valid.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - DAY) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + VALID_DAYS * DAY) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    throw utils::CryptoError(utils::take_openssl_errors("could not build the certificate"));
  }
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign answers the signature's size, so success is any positive number rather than 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    throw utils::CryptoError(utils::take_openssl_errors("could not sign the certificate"));
  }
  return cert;
}

// Writes a fresh key file for the issuer and records its entry, as one change of the group.
OwnKeyEntry store_key(const std::string& issuer_key, const LoadedKey& loaded,
                      config::SecureConfig& store, const std::optional<fs::path>& keys_dir) {
  OwnKeyEntry entry;
  // The file gets a password of its own here, for created and imported keys alike; a backup's
  // passphrase is not kept.
  entry.password = new_password();
  const fs::path folder = keys_dir_or_default(keys_dir);
  utils::create_private_directories(folder);
  const std::optional<fs::path> path =
      utils::resolve_inside(folder / key_file_name(issuer_key), folder);
  // Refuses a path outside the folder and also one that resolves to the folder itself.
  if (!path || *path == utils::resolve_inside(folder, folder)) {
    throw std::runtime_error("the key file would lie outside the keys folder");
  }
  entry.path = path->string();
  entry.fingerprint = fingerprint_of_certificate(loaded.certificate);
  entry.created_at = local_now_text();
  const std::string bytes =
      utils::write_pkcs12(loaded.key, loaded.certificate, entry.password, KEY_ORGANIZATION);

  json before;
  // Held until the function returns, so it covers the file write, the settings update and, after a
  // failed save, putting the group back.
  const utils::CarriedFilesWrite gate = key_files_write(folder);
  bool saved = store.update(std::string(OWN_KEYS_KEY), [&](const json& current) {
    before = current;
    json group = entries_of(current);
    // Checked again on the group as it is now, because another caller may have stored a key since
    // create or import_backup looked. Throwing here leaves before any file is touched.
    if (group.contains(issuer_key) && usable(group[issuer_key])) {
      throw OwnKeyError("exists", "This issuer already has a key");
    }
    // The order counts: the old file is moved aside first, as the create below doesn't replace an
    // existing one, and the entry is added only once its file is written.
    keep_orphan_aside(*path);
    if (!utils::create_file_atomically(*path, bytes)) {
      throw OwnKeyError("exists", "This issuer already has a key");
    }
    group[issuer_key] = entry.to_dict();
    return std::optional<json>(group);
  });
  if (!saved) {
    // A store that failed to write its file keeps the new value; put the group back as it was.
    if (store.get(std::string(OWN_KEYS_KEY)) != before) {
      store.update(std::string(OWN_KEYS_KEY),
                   [&](const json&) { return std::optional<json>(before); });
    }
    // The new key file stays on disk without an entry; the next store_key for this issuer and
    // folder moves it aside.
    throw OwnKeyError("save_failed", "Could not save the key settings");
  }
  return entry;
}

}  // namespace

// The base class is initialised first, so `reason` is still intact when it is read for the message
// and is moved only afterwards. Without a message, what() gives the reason code.
OwnKeyError::OwnKeyError(std::string reason, const std::string& message)
    : std::runtime_error(message.empty() ? reason : message), reason_(std::move(reason)) {}

json OwnKeyEntry::to_dict() const {
  return json{{"path", config::to_stored(path)},
              {"password", password},
              {"fingerprint", fingerprint},
              {"created_at", created_at}};
}

// Expects an object. A field that is missing or not a string is read as empty text, so a damaged
// entry doesn't throw here.
OwnKeyEntry OwnKeyEntry::from_dict(const json& entry) {
  auto text = [&](const char* name) {
    auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {config::resolve_stored(text("path")), text("password"), text("fingerprint"),
          text("created_at")};
}

json PublicInfo::to_dict() const {
  return json{{"fingerprint", fingerprint}, {"short", short_}, {"created_at", created_at}};
}

// A group that isn't an object also ends as "no entry" here. Code that must tell a failure from an
// absence uses entries and require_loaded instead, as key_file_without_entry does.
std::optional<OwnKeyEntry> get_entry(std::string_view nif, config::SecureConfig* store) {
  try {
    config::SecureConfig& config = store_or_default(store);
    json group = entries(config);
    auto it = group.find(norm(nif));
    if (it == group.end() || !usable(*it)) return std::nullopt;
    return OwnKeyEntry::from_dict(*it);
  } catch (const std::exception& e) {
    logger()->error("own key lookup failed: {}", e.what());
    return std::nullopt;
  }
}

bool key_file_without_entry(std::string_view nif, config::SecureConfig* store) {
  const std::string key = norm(nif);
  if (key.empty()) return false;
  std::error_code ignored;
  // Only the default keys folder is looked at; a key stored under another keys_dir isn't noticed.
  if (!fs::exists(keys_dir_or_default(std::nullopt) / key_file_name(key), ignored)) return false;
  config::SecureConfig& config = store_or_default(store);
  const json group = entries(config);
  const auto it = group.find(key);
  // A file whose entry has lost its password can't be opened, so it counts as a key without a
  // usable entry.
  if (it != group.end() && usable(*it) && !OwnKeyEntry::from_dict(*it).password.empty()) {
    return false;
  }
  // Needed only before answering true: a usable entry that was found proves itself, while a
  // missing one may just not have been read.
  require_loaded(config);
  return true;
}

std::optional<std::string> missing_key_file(std::string_view nif, config::SecureConfig* store) {
  const std::string key = norm(nif);
  if (key.empty()) return std::nullopt;
  config::SecureConfig& config = store_or_default(store);
  const json group = entries(config);
  const auto it = group.find(key);
  if (it == group.end()) {
    require_loaded(config);
    return std::nullopt;
  }
  // An entry that isn't an object names no file that could be missing.
  if (!it->is_object() || usable(*it)) return std::nullopt;
  return OwnKeyEntry::from_dict(*it).path;
}

// An entry without a password gives none, since its file could not be opened.
std::optional<config::CertificatePair> credentials(std::string_view nif,
                                                   config::SecureConfig* store) {
  std::optional<OwnKeyEntry> entry = get_entry(nif, store);
  if (!entry || entry->password.empty()) return std::nullopt;
  return config::CertificatePair{entry->path, entry->password};
}

std::optional<PublicInfo> public_info(std::string_view nif, config::SecureConfig* store) {
  std::optional<OwnKeyEntry> entry = get_entry(nif, store);
  if (!entry) return std::nullopt;
  return PublicInfo{entry->fingerprint, short_fingerprint(entry->fingerprint), entry->created_at};
}

OwnKeyEntry create(std::string_view nif, std::string_view issuer_name, std::string_view country,
                   config::SecureConfig* store, const std::optional<fs::path>& keys_dir) {
  const std::string key = norm(nif);
  if (key.empty()) throw OwnKeyError("no_issuer", "Register the issuer first");
  config::SecureConfig& config = store_or_default(store);
  // Refuses early, before the slow RSA generation; store_key makes the binding check. The key is
  // normalised a second time in get_entry, so norm must leave its own result unchanged.
  if (get_entry(key, &config)) throw OwnKeyError("exists", "This issuer already has a key");
  LoadedKey loaded;
  loaded.key = generate_key();
  loaded.certificate =
      build_certificate(loaded.key, key, utils::strip(issuer_name), utils::to_alpha2(country));
  OwnKeyEntry entry = store_key(key, loaded, config, keys_dir);
  logger()->info("Own signing key created for {} ({})", key, short_fingerprint(entry.fingerprint));
  return entry;
}

// Hashes the public key rather than the whole certificate, so a new certificate for the same key
// keeps the fingerprint. A space goes before every second byte except the first: bytes 1A 2B 3C
// give "1A2B 3C".
std::string fingerprint_of_certificate(const utils::Certificate& certificate) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string digest = utils::sha256(utils::public_key_info_der(certificate));
  std::string text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0 && i % 2 == 0) text += ' ';
    text += HEX[static_cast<unsigned char>(digest[i]) >> 4];
    text += HEX[static_cast<unsigned char>(digest[i]) & 0x0F];
  }
  return text;
}

// Splits at white space and joins with single spaces: "1A2B 3C4D  5E6F 7081 92A3" gives "1A2B 3C4D
// 5E6F 7081". Fewer than four groups are given as they are, and empty text stays empty.
std::string short_fingerprint(std::string_view fingerprint) {
  std::string text;
  int groups = 0;
  std::size_t pos = 0;
  while (groups < 4) {
    pos = fingerprint.find_first_not_of(" \t\n\r\f\v", pos);
    if (pos == std::string_view::npos) break;
    // For the last group this is npos: substr then takes the rest, and the next search finds
    // nothing and ends the loop.
    std::size_t end = fingerprint.find_first_of(" \t\n\r\f\v", pos);
    if (groups++ > 0) text += ' ';
    text += fingerprint.substr(pos, end - pos);
    pos = end;
  }
  return text;
}

// Doesn't pass on exceptions derived from std::exception; they become empty text and a debug line.
// The contents are shared and constant, so they are only read here, while load_p12 moves the key
// out of a copy of its own.
std::string credential_fingerprint(const std::string& path, const std::string& password) {
  try {
    const std::shared_ptr<const utils::Pkcs12Contents> contents =
        utils::load_pkcs12_file(path, password);
    if (!contents->key || !contents->certificate) {
      throw OwnKeyError("invalid_key", "PKCS#12 holds no key or certificate");
    }
    return fingerprint_of_certificate(contents->certificate);
  } catch (const std::exception& e) {
    logger()->debug("credential_fingerprint failed: {}", e.what());
    return "";
  }
}

namespace {

// Reports `no_key` also when get_entry failed and only logged why. The two exports go through
// here, so both need the entry's password and an existing file.
LoadedKey load_own_key(std::string_view nif, config::SecureConfig* store) {
  std::optional<config::CertificatePair> pair = credentials(nif, store);
  if (!pair) throw OwnKeyError("no_key", "This issuer has no key");
  return load_p12(pair->path, pair->password);
}

}  // namespace

std::string export_public(std::string_view nif, const std::string& destination,
                          config::SecureConfig* store) {
  LoadedKey loaded = load_own_key(nif, store);
  utils::write_file_atomically(destination, utils::certificate_pem(loaded.certificate));
  return destination;
}

std::string export_backup(std::string_view nif, const std::string& destination,
                          const std::string& passphrase, config::SecureConfig* store) {
  // Counted in characters, not bytes: "ñandúes" takes 9 bytes in UTF-8 but has 7 characters and is
  // refused.
  if (utils::char_count(passphrase) < MIN_PASSPHRASE) {
    throw OwnKeyError("weak_passphrase", "Use at least 8 characters");
  }
  LoadedKey loaded = load_own_key(nif, store);
  utils::write_file_atomically(destination, utils::write_pkcs12(loaded.key, loaded.certificate,
                                                                passphrase, KEY_ORGANIZATION));
  return destination;
}

OwnKeyEntry import_backup(std::string_view nif, const std::string& source,
                          const std::string& passphrase, config::SecureConfig* store,
                          const std::optional<fs::path>& keys_dir) {
  const std::string key = norm(nif);
  if (key.empty()) throw OwnKeyError("no_issuer", "Register the issuer first");
  config::SecureConfig& config = store_or_default(store);
  if (get_entry(key, &config)) throw OwnKeyError("exists", "This issuer already has a key");
  LoadedKey loaded;
  // File and decoding errors, a wrong passphrase among them, become `bad_backup`; the
  // `invalid_key` of load_p12 passes through as it is.
  try {
    loaded = load_p12(source, passphrase);
  } catch (const fs::filesystem_error& e) {
    throw OwnKeyError("bad_backup", e.what());
  } catch (const utils::CryptoError& e) {
    throw OwnKeyError("bad_backup", e.what());
  }
  const X509_NAME* subject = X509_get_subject_name(loaded.certificate.get());
  int index = X509_NAME_get_index_by_NID(subject, NID_serialNumber, -1);
  std::string serial;
  if (index >= 0) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    // The length is taken from the ASN.1 string, as its data need not end in a zero byte.
    serial.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  // A certificate without a serialNumber in its subject is refused like one of another issuer.
  // Both sides are normalised, so a different spelling of the same tax ID still matches.
  if (index < 0 || norm(serial) != key) {
    throw OwnKeyError("nif_mismatch", "The backup belongs to another issuer");
  }
  return store_key(key, loaded, config, keys_dir);
}

bool delete_(std::string_view nif, config::SecureConfig* store,
             const std::optional<fs::path>& keys_dir) {
  config::SecureConfig& config = store_or_default(store);
  const std::string key = norm(nif);
  bool had_entry = false;
  // Here keys_dir selects only the gate; the file removed is the one the entry names.
  const utils::CarriedFilesWrite gate = key_files_write(keys_dir_or_default(keys_dir));
  config.update(std::string(OWN_KEYS_KEY), [&](const json& current) -> std::optional<json> {
    json group = entries_of(current);
    auto it = group.find(key);
    if (it == group.end()) return std::nullopt;
    had_entry = true;
    // An entry that isn't an object names no file but is still erased below, which clears the way
    // for a new key.
    std::string path = it->is_object() ? OwnKeyEntry::from_dict(*it).path : std::string();
    std::error_code ignored;
    if (!path.empty() && fs::exists(path, ignored)) {
      std::error_code error;
      fs::remove(path, error);
      // A file that can't be removed doesn't stop the entry from being dropped; if it has the name
      // store_key would use, a later key moves it aside.
      if (error) logger()->error("could not remove own key file: {}: {}", path, error.message());
    }
    group.erase(key);
    return group;
  });
  return had_entry;
}

}  // namespace qv::services::own_key_service
