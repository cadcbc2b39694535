// Certificates, keys and PKCS#12 files made at test time, for the certificate and signing tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "utils/pkcs12.h"

namespace qv::testing {

// One name attribute: an OpenSSL short name ("CN", "serialNumber") or a dotted OID.
struct NameEntry {
  std::string field;
  std::string value;
};

struct CertSpec {
  std::vector<NameEntry> subject = {{"CN", "PRUEBA TEST - 12345678Z"}};
  std::vector<NameEntry> issuer;  // empty: self-issued
  std::chrono::system_clock::time_point not_before =
      std::chrono::system_clock::now() - std::chrono::hours(24);
  std::chrono::system_clock::time_point not_after =
      std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  long serial = 4242;
};

// One RSA-2048 key per test process (generating keys is slow); each call answers a new handle.
inline utils::PrivateKey test_key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  EVP_PKEY_up_ref(key);
  return utils::PrivateKey(key);
}

inline utils::PrivateKey other_test_key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  EVP_PKEY_up_ref(key);
  return utils::PrivateKey(key);
}

inline void add_name_entries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const auto& entry : entries) {
    if (X509_NAME_add_entry_by_txt(name, entry.field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.value.c_str()), -1,
                                   -1, 0) != 1) {
      throw std::runtime_error("bad name entry " + entry.field);
    }
  }
}

inline utils::Certificate make_certificate(const CertSpec& spec, const utils::PrivateKey& key) {
  utils::Certificate cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  add_name_entries(X509_get_subject_name(cert.get()), spec.subject);
  add_name_entries(X509_get_issuer_name(cert.get()),
                   spec.issuer.empty() ? spec.subject : spec.issuer);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                std::chrono::system_clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                std::chrono::system_clock::to_time_t(spec.not_after));
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// PKCS#12 bytes of a key and/or certificate with further certificates, in OpenSSL's default
// (AES) protection.
inline std::string make_p12(const utils::PrivateKey* key, const utils::Certificate* cert,
                            const std::string& password,
                            const std::vector<const utils::Certificate*>& extra = {}) {
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (const auto* c : extra) sk_X509_push(ca, c->get());
  PKCS12* p12 =
      PKCS12_create(password.empty() ? nullptr : password.c_str(), "test",
                    key ? key->get() : nullptr, cert ? cert->get() : nullptr, ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  if (p12 == nullptr) throw std::runtime_error("PKCS12_create failed");
  unsigned char* out = nullptr;
  int size = i2d_PKCS12(p12, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  PKCS12_free(p12);
  return der;
}

// A PKCS#12 file of the test key and a certificate of `spec`; answers its path.
inline std::filesystem::path write_test_p12(const std::filesystem::path& path,
                                            const std::string& password,
                                            const CertSpec& spec = {}) {
  auto key = test_key();
  auto cert = make_certificate(spec, key);
  write_file(path, make_p12(&key, &cert, password));
  return path;
}

// A PKCS#12 file of `key` and a new certificate of `spec`, and that same certificate as a PEM
// file: the one trusted certificate a signature by the file is checked against.
inline void write_test_signer(const std::filesystem::path& p12, const std::filesystem::path& pem,
                              const std::string& password, const CertSpec& spec = {},
                              const utils::PrivateKey& key = test_key()) {
  auto cert = make_certificate(spec, key);
  write_file(p12, make_p12(&key, &cert, password));
  write_file(pem, utils::certificate_pem(cert));
}

}  // namespace qv::testing
