// Certificates made at test time for the HTTPS stand-ins: a CA and leaves signed by it.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"

namespace qv::testing {

// Builds a self-signed root certificate in the constructor, then signs leaves with that root's key
// on request. The root uses other_test_key() while leaves use test_key(), and a leaf's issuer name
// is set to the root's subject so that a verifier can link the two. Extensions go in after
// make_certificate() and before X509_sign(), because the signature covers them and a later change
// would invalidate it. client_p12() goes through issue() and packs the result with its key.
class TestCa {
 public:
  explicit TestCa(std::string name) : name_(std::move(name)), key_(other_test_key()) {
    CertSpec spec;
    spec.subject = {{"CN", name_}};
    ca_ = make_certificate(spec, key_);
    add_extension(ca_, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca_.get(), key_.get(), EVP_sha256());
  }

  const utils::Certificate& certificate() const { return ca_; }

  // A leaf for `spec` with the shared test key, signed by the CA.
  utils::Certificate issue(CertSpec spec, const char* san = nullptr) const {
    // `spec` is a by-value copy, so replacing its issuer leaves the caller's spec as it was.
    spec.issuer = {{"CN", name_}};
    utils::PrivateKey leaf_key = test_key();
    utils::Certificate cert = make_certificate(spec, leaf_key);
    add_extension(cert, NID_basic_constraints, "critical,CA:FALSE");
    if (san != nullptr) add_extension(cert, NID_subject_alt_name, san);
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return cert;
  }

  // A PKCS#12 client certificate file signed by the CA.
  std::filesystem::path client_p12(const std::filesystem::path& path, const std::string& password,
                                   const CertSpec& spec = {}) const {
    // This has to be the key issue() puts in the leaf, or the PKCS#12 file would pair a
    // certificate with a foreign key.
    utils::PrivateKey leaf_key = test_key();
    utils::Certificate cert = issue(spec);
    write_file(path, make_p12(&leaf_key, &cert, password));
    return path;
  }

  static std::string pem_of(const utils::Certificate& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before BIO_free().
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

 private:
  static void add_extension(utils::Certificate& cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    // X509_add_ext() stores a duplicate, at the end for -1, so `ext` is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }

  std::string name_;
  utils::PrivateKey key_;
  utils::Certificate ca_;
};

}  // namespace qv::testing
