// The signing steps of a local-mode record: the key that must sign it, the footer note naming the
// key that signed it, and the PAdES signature that replaces its PDF in place.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "config/secure_config.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/own_key_service.h"
#include "services/signing/signature_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/base64.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.invoice_service"); }

// Creates the empty temporary file; false when anything (a file, a link) already has that name,
// which is then left alone. The signer writes only where this call made room.
bool create_exclusively(const fs::path& path) {
  // O_CREAT with O_EXCL makes testing for the name and taking it a single step, so no other
  // process can slip in between. Mode 0600 keeps the half-made document readable by its owner
  // alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  ::close(fd);
  // The descriptor is closed but the empty file stays, holding the name until the signer opens it
  // by path.
  return true;
}

// Whether the record's signature carries `certificate` (its base64 lines, without the breaks).
bool carries_certificate(const std::string& xml, const utils::Certificate& certificate) {
  std::string compact;
  compact.reserve(xml.size());
  for (const char c : xml) {
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  // The whole DER encoding is searched for, so a renewed certificate with the same subject does
  // not count as the one that signed.
  return compact.find(utils::base64_encode(utils::certificate_der(certificate))) !=
         std::string::npos;
}

// Why `credential` cannot sign: its file gone or unreadable, a password that does not open it, no
// key or certificate in it; empty when it can.
std::string why_unable_to_sign(const config::CertificatePair& credential) {
  // Nothing is signed as a trial: the file opens with its password and holds both a key and a
  // certificate, or the reason is returned. A load failure becomes text here, so the caller can
  // build one message from either case.
  try {
    const std::shared_ptr<const utils::Pkcs12Contents> contents =
        utils::load_pkcs12_file(credential.path, credential.password);
    return contents->key && contents->certificate ? "" : "it holds no key or certificate";
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace

// Three outcomes: true when the issuer has a key that opens, false when it has none, and an
// exception when it should have one that cannot be used. The last must not be reported as false,
// or a record meant to be signed would be taken for one that needs no signature.
bool InvoiceService::check_signing_key(const std::string& nif) {
  const std::string key = "The signing key of issuer " + nif;
  const std::string way_out = "import the key's backup again or replace the key before issuing";
  if (const std::optional<config::CertificatePair> credential = resolve_signing_credentials(nif)) {
    const std::string why = why_unable_to_sign(*credential);
    if (why.empty()) return true;
    logger()->error("{} cannot sign: {}", key, why);
    // The credential's file is named without its folder, which is enough for the user to find it
    // among the keys.
    throw std::invalid_argument(key + " (" + fs::path(credential->path).filename().string() +
                                ") cannot sign: " + why + "; " + way_out +
                                ", or choose the certificate and its password again");
  }
  // Reached only when no credential was resolved, to tell an issuer that never had a key from one
  // whose key was lost. The invalid_argument refusals thrown inside are not OwnKeyError, so they
  // pass the handler below and reach the caller as they are.
  try {
    config::SecureConfig settings;
    // The two losses mirror each other: here the key file is present without its settings entry,
    // while the next test finds an entry whose file is gone.
    if (own_key_service::key_file_without_entry(nif, &settings)) {
      throw std::invalid_argument(key + " was restored without its password; " + way_out);
    }
    if (const std::optional<std::string> missing =
            own_key_service::missing_key_file(nif, &settings)) {
      throw std::invalid_argument(key + " is missing from the keys folder (" +
                                  fs::path(*missing).filename().string() +
                                  "); put the file back, " + way_out);
    }
  } catch (const own_key_service::OwnKeyError& error) {
    logger()->error("The signing key of issuer {} was not looked up: {}", nif, error.what());
    // When the keys cannot be looked up, whether one exists is unknown, so issuing stops instead
    // of going on unsigned.
    throw std::runtime_error(std::string(error.what()) + "; the signing key of issuer " + nif +
                             " signs nothing until they can be read");
  }
  // No credential and no trace of a lost one: this issuer simply does not sign.
  return false;
}

// Catches a signing step that handed back the XML unsigned. Only the presence of a signature
// element is tested, not its validity, and nothing is asked when `signs` is false.
void InvoiceService::require_signature(const std::string& nif, bool signs,
                                       const std::string& signed_xml, std::string_view record) {
  if (signs && signed_xml.find("<ds:Signature") == std::string::npos) {
    throw std::invalid_argument("The signing key of issuer " + nif +
                                " did not sign the record; the " + std::string(record) +
                                " was not issued");
  }
}

// The note is an extra on the printed document, so each way out that cannot name the signer leaves
// signature_note as it was, and a failure is logged at debug level without stopping the invoice.
void InvoiceService::set_signature_note(models::Invoice& invoice,
                                        const std::optional<std::string>& xml,
                                        const std::string& hash) {
  if (!xml || xml->find("<ds:Signature") == std::string::npos) return;
  try {
    // This is the credential configured now, which need not be the one that signed: once a key has
    // been replaced, an older record fails the certificate comparison below and gets no note.
    const std::optional<config::CertificatePair> credential =
        resolve_signing_credentials(invoice.issuer.nif);
    if (!credential) return;
    const std::shared_ptr<const utils::Pkcs12Contents> contents =
        utils::load_pkcs12_file(credential->path, credential->password);
    // Only the key whose certificate the record's signature carries is named as its signer.
    if (!contents->key || !contents->certificate ||
        !carries_certificate(*xml, contents->certificate)) {
      return;
    }
    const std::string fingerprint = own_key_service::fingerprint_of_certificate(contents->certificate);
    invoice.signature_note =
        json{{"key", own_key_service::short_fingerprint(fingerprint)}, {"hash", hash}};
  } catch (const std::exception& error) {
    logger()->debug("signature note skipped: {}", error.what());
  }
}

// Returns true only once the signed file has taken the PDF's place. Until that rename the original
// is not written to, so each failure leaves the unsigned document as it was and is logged rather
// than thrown.
bool InvoiceService::pades_sign_pdf_in_place(const fs::path& pdf_path,
                                             const std::string& issuer_nif) const {
  std::error_code missing;
  if (pdf_path.empty() || !fs::exists(pdf_path, missing)) return false;
  // The temporary file sits in the PDF's own folder, so the final rename stays within one file
  // system and replaces the PDF in one step.
  const fs::path temp = pdf_path.string() + ".pades_tmp";
  try {
    // An absent credential becomes an empty pair, so it takes the same way out as one with no path
    // or no password.
    const config::CertificatePair credential =
        resolve_signing_credentials(issuer_nif).value_or(config::CertificatePair{});
    if (credential.path.empty() || credential.password.empty()) {
      logger()->info("PAdES sign skipped: no certificate configured");
      return false;
    }
    if (!create_exclusively(temp)) {
      logger()->warn("PAdES sign error (continuing unsigned): {} already exists", temp.string());
      // No cleanup on this way out: the file at that name was not made by this call and is not its
      // to delete.
      return false;
    }
    CertificateService certificate_service;
    // The signer is given a copy of the pair checked above, so it cannot end up with another
    // credential if the settings change meanwhile.
    SignatureService signer(certificate_service, [credential] { return credential; });
    const bool visible = config::SecureConfig().get_pdf_visual_signature();
    const SignResult result =
        signer.sign_pdf(pdf_path.string(), temp.string(), "Firma de factura", "Spain", std::nullopt,
                        visible, SignatureService::PdfSource::own);
    if (!result.ok) {
      logger()->info("PAdES sign skipped: {}", result.message);
      cleanup_pades_temp(temp);
      return false;
    }
    std::error_code error;
    // The placeholder exists with size 0 even if the signer wrote nothing, so the name alone
    // proves nothing. When file_size fails it returns a huge number and not 0, which is why the
    // error code is tested as well.
    if (!fs::exists(temp, error) || fs::file_size(temp, error) == 0 || error) {
      logger()->warn("PAdES temp file empty or missing — keeping unsigned PDF");
      cleanup_pades_temp(temp);
      return false;
    }
    // This overload throws on failure, which leads to the handler below: the temporary file is
    // removed and the unsigned PDF stays.
    fs::rename(temp, pdf_path);
    return true;
  } catch (const std::exception& error) {
    logger()->warn("PAdES sign error (continuing unsigned): {}", error.what());
    cleanup_pades_temp(temp);
    return false;
  }
}

// Errors are swallowed because this also runs inside an exception handler, and a file that is
// already gone is no error.
void InvoiceService::cleanup_pades_temp(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace qv::services
