// PKCS#12 certificates: loading one with its private key, the holder's identity and whether it
// may act for an issuer, and the PEM forms of the loaded certificate and key for TLS clients.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/secure_config.h"
#include "utils/pkcs12.h"

namespace qv::services {

// The tax-ID token of a certificate field or an issuer's tax ID, upper case: the trailing part
// that the first of the tax-ID end patterns matches, else the cleaned text.
std::string normalize_nif(std::string_view raw);

struct IssuerMatch {
  bool ok = true;
  std::string reason;
};

// The facts of a loaded certificate. Tax-ID fields keep their stored prefixes.
struct CertificateInfo {
  std::string subject_cn;
  std::string subject_nif;
  std::string issuer;
  std::string serial_number;
  std::string valid_from;  // UTC, "%Y-%m-%d %H:%M:%S"
  std::string valid_to;
  bool is_valid = false;
  std::string organization_name;
  std::string organization_id;
  std::string given_name;
  std::string surname;

  // Given name and surname, else the common name.
  std::string holder_name() const;
  // Whether the certificate may act for the issuer: its subject or organisation tax ID equals
  // the issuer's; a certificate naming no tax ID, or an empty issuer tax ID, is accepted.
  IssuerMatch matches_issuer(std::string_view issuer_nif, std::string_view issuer_name = "") const;
};

// Nothing exists at the certificate path.
class CertificateFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The certificate cannot be loaded or used (wrong password, not PKCS#12, nothing loaded).
class CertificateError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A client certificate and its key for a TLS client, kept in memory only.
struct ClientPem {
  std::string certificate;
  std::string private_key;
};

// One loaded certificate with its key; used by one thread at a time.
class CertificateService {
 public:
  CertificateService() = default;

  // Loads the file and answers the holder's facts; a failed load leaves the service as it was.
  // Throws CertificateFileNotFound, or CertificateError ("Incorrect certificate password" for a
  // wrong password).
  CertificateInfo load_certificate(const std::string& p12_path, const std::string& password);

  // The loaded path and password; throws CertificateError when nothing is loaded.
  config::CertificatePair get_credentials() const;
  const std::optional<CertificateInfo>& get_certificate_info() const { return cert_info_; }
  bool is_loaded() const { return static_cast<bool>(certificate_); }
  void clear();

  std::string get_pem_certificate() const;
  std::string get_pem_private_key() const;
  // The key's PEM, an empty line, then the certificate's PEM.
  std::string get_combined_pem() const;
  // Certificate and key PEM for the HTTP client's in-memory client certificate.
  ClientPem get_pem_for_requests() const;

  static CertificateInfo extract_cert_info(const utils::Certificate& certificate);

 private:
  void require_certificate_and_key() const;

  std::string p12_path_;
  std::string p12_password_;
  utils::Certificate certificate_;
  utils::PrivateKey private_key_;
  std::optional<CertificateInfo> cert_info_;
};

}  // namespace qv::services
