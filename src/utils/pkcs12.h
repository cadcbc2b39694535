// PKCS#12 credentials and the OpenSSL objects they hold: reading a file's key and certificates
// (with the legacy provider loaded, so RC2 and 3DES files open), writing a key and certificate
// under a password, and the PEM and DER forms of both. OpenSSL stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace qv::utils {

struct PrivateKeyFree {
  void operator()(evp_pkey_st* key) const;
};
struct CertificateFree {
  void operator()(x509_st* cert) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyFree>;
using Certificate = std::unique_ptr<x509_st, CertificateFree>;

// A failure of OpenSSL, with the texts of its error queue.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pkcs12Contents {
  PrivateKey key;               // empty when the file holds none
  Certificate certificate;      // the key's own certificate (without a key, the first one)
  std::vector<Certificate> ca;  // every further certificate, in file order
};

// Loads OpenSSL's default and legacy providers once per process; a missing legacy provider
// only leaves the legacy algorithms unavailable.
void load_crypto_providers();

// Decodes PKCS#12 bytes under the UTF-8 `password`; an empty password decodes without one.
// Throws CryptoError with OpenSSL's reason texts ("mac verify failure" for a wrong password).
Pkcs12Contents parse_pkcs12(std::string_view der, const std::string& password);

// The decoded credential of a PKCS#12 file, shared by every caller that names the same file and
// password while the file keeps its identity, size and modification time; a changed file (or
// another password) is read and decoded again. The password itself is never kept: an entry is
// found by a salted hash of it and stays no longer than its credential. A few files are kept,
// the least recently used one dropped first. Throws as read_certificate_file and parse_pkcs12 do;
// failures are not kept. Safe from any thread.
std::shared_ptr<const Pkcs12Contents> load_pkcs12_file(const std::string& path,
                                                       const std::string& password);

// The PKCS#12 of one key and its certificate and no other certificate, named `friendly_name`,
// encrypted with PBES2 (AES-256-CBC, PBKDF2-HMAC-SHA256) and an HMAC-SHA256 integrity check.
std::string write_pkcs12(const PrivateKey& key, const Certificate& certificate,
                         const std::string& password, std::string_view friendly_name);

// Reads a whole file; throws std::filesystem::filesystem_error naming the path.
std::string read_binary_file(const std::string& path);

// The largest certificate or key file read.
inline constexpr std::uintmax_t CERTIFICATE_FILE_LIMIT = 1024 * 1024;

// The bytes of a certificate or key file (PKCS#12, PEM), read by read_regular_file within
// CERTIFICATE_FILE_LIMIT: a device, a FIFO or a link given as the path answers an error at once.
// Throws std::filesystem::filesystem_error naming the path, as read_binary_file does.
std::string read_certificate_file(const std::string& path);

std::string certificate_der(const Certificate& certificate);
std::string certificate_pem(const Certificate& certificate);
Certificate certificate_from_pem(std::string_view pem);
// The unencrypted traditional PEM form: PKCS#1 for RSA, SEC 1 for EC.
std::string private_key_traditional_pem(const PrivateKey& key);
// The DER of the certificate's SubjectPublicKeyInfo.
std::string public_key_info_der(const Certificate& certificate);

// SHA-256 of bytes, raw.
std::string sha256(std::string_view data);
// SHA-256 of bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);
// `count` bytes from the operating system's secure random source.
std::string secure_random_bytes(std::size_t count);

// The texts of OpenSSL's error queue joined by "; " (emptying it), or `fallback`.
std::string take_openssl_errors(std::string_view fallback);

}  // namespace qv::utils
