// PDF signatures: approval signatures added by incremental update (a detached CMS over the
// byte range, made by OpenSSL; the revision written by PoDoFo) with an optional visible stamp,
// and the listing and cryptographic verification of the signatures a PDF carries.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/secure_config.h"
#include "services/signing/certificate_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

struct SignResult {
  bool ok = false;
  std::string message;
};

struct CredentialsAnswer {
  std::string cert_path;
  std::string cert_password;
  std::string error;  // empty on success
};

struct LastPageSize {
  int index = 0;
  double width = 0;
  double height = 0;
};

// Where a visible signature goes, and the text of its stamp.
struct VisibleSignature {
  std::string field_name;
  int page = 0;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // Four lines; "%(ts)s" stands for the signing time and "%%" for "%".
  std::string stamp_template;
};

class SignatureService {
 public:
  // Called at every signing; answers the PKCS#12 path and password.
  using CredentialsProvider = std::function<config::CertificatePair()>;

  explicit SignatureService(CertificateService& certificate_service,
                            CredentialsProvider get_cert_credentials = nullptr);

  // Where a PDF to sign comes from: one from outside is parsed in the bounded reader program,
  // one this program rendered itself is signed in the process.
  enum class PdfSource { outside, own };

  // Signs `pdf_path` into `output_path` (a file other than the input, written through a
  // temporary file and a rename) as field "Signature<party>"; the party is the next one after
  // the signatures already there unless `as_party` is given. Never throws.
  SignResult sign_pdf(const std::string& pdf_path, const std::string& output_path,
                      const std::string& reason = "Firma digital de contrato",
                      const std::string& location = "Spain",
                      std::optional<int> as_party = std::nullopt, bool visible_signature = false,
                      PdfSource source = PdfSource::outside);

  // The signatures with their dictionary entries; no cryptographic check. Never throws.
  json verify_signature(const std::string& pdf_path) const;
  bool is_signed(const std::string& pdf_path) const;
  int get_signature_count(const std::string& pdf_path) const;
  bool is_fully_signed(const std::string& pdf_path, int required_signatures = 2) const;
  // Each signature verified without trust anchors: intact, covering the whole file, and the
  // kind of change made after it. Never throws.
  json verify_integrity(const std::string& pdf_path) const;

  CredentialsAnswer get_cert_credentials() const;
  // The last page's index and size, read from the page tree's root; A4 when unreadable.
  static LastPageSize get_last_page_size(const std::string& pdf_path);
  // The stamp's field on the last page; std::range_error when the page is too large for the
  // stamp's corners to be whole points an int holds.
  static VisibleSignature build_visible_signature(const std::string& pdf_path,
                                                  const std::string& sig_field_name,
                                                  const std::string& signer_name,
                                                  const std::string& reason);

 private:
  // The loaded certificate's common name, else the signer's; "User" when neither reads.
  std::string signer_name(const utils::Certificate& signer);

  CertificateService& cert_service_;
  CredentialsProvider get_credentials_;
};

}  // namespace qv::services
