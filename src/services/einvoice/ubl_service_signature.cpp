/*
 * Produces a detached CMS signature, DER-encoded, for the bytes of a UBL document. sign_detached
 * looks up the credential of a tax ID, loads the crypto providers before it opens the PKCS#12
 * file, and passes key and certificate to detached_signature. The latter throws on failure, which
 * sign_detached logs and turns into an empty result.
 */
#include "services/einvoice/ubl_service_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <exception>
#include <memory>

#include "services/einvoice/ubl_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"

namespace qv::services::ubl_service {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.ubl_service"); }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

}  // namespace

std::string detached_signature(const utils::Pkcs12Contents& signer, std::string_view data) {
  if (!signer.key || !signer.certificate) {
    throw utils::CryptoError("the credential holds no key or no certificate");
  }
  std::unique_ptr<BIO, BioFree> content(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  // CMS_PARTIAL leaves the structure open so that a signer with an explicit SHA-256 digest can be
  // added before CMS_final hashes the content. CMS_BINARY stops OpenSSL from rewriting line
  // endings, which would make the signature cover other bytes than `data`.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  const bool ok = cms && content &&
                  CMS_add1_signer(cms.get(), signer.certificate.get(), signer.key.get(),
                                  EVP_sha256(), flags) != nullptr &&
                  CMS_final(cms.get(), content.get(), nullptr, flags) == 1;
  std::string der;
  if (ok) {
    // With a null `out`, i2d allocates the buffer itself, so it is copied and then released with
    // OPENSSL_free. A failed encoding leaves `der` empty and ends in the same throw as a failed
    // signing step.
    unsigned char* out = nullptr;
    const int size = i2d_CMS_ContentInfo(cms.get(), &out);
    if (size > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
    OPENSSL_free(out);
  }
  if (der.empty()) throw utils::CryptoError(utils::take_openssl_errors("CMS signing failed"));
  return der;
}

std::optional<std::string> sign_detached(std::string_view xml, std::string_view nif) {
  try {
    const auto credential = resolve_signing_credentials(nif);
    // A missing credential gives the same empty result as a failure, but without an error in the
    // log.
    if (!credential) return std::nullopt;
    utils::load_crypto_providers();
    return detached_signature(*utils::load_pkcs12_file(credential->path, credential->password),
                              xml);
  } catch (const std::exception& error) {
    logger()->error("UBL signature failed: {}", error.what());
    return std::nullopt;
  }
}

}  // namespace qv::services::ubl_service
