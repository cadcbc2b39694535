// A throw-away self-signed certificate for the benchmarks' signing keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/pkcs12.h"

namespace qv::bench {

// Builds an X.509 v3 certificate that names itself as issuer and carries and is signed by the one
// key passed in, valid for 86400 seconds, one day, from the call.
inline utils::Certificate self_signed(const utils::PrivateKey& key) {
  utils::Certificate cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields set above, so it comes last; a later change would invalidate
  // it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

}  // namespace qv::bench
