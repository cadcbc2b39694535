// The ciphers and digests qpdf reads encrypted PDFs with, on OpenSSL: Debian's qpdf would take
// them from gnutls, whose loading and set-up cost every start of the reader program more than
// most of its jobs.
#pragma once

#include <qpdf/QPDFCryptoImpl.hh>

#include <memory>

namespace qv::utils::pdf {

// A new set for one of qpdf's readers; its methods throw std::runtime_error when OpenSSL fails,
// or when an AES key is not 16, 24 or 32 bytes long.
std::shared_ptr<QPDFCryptoImpl> make_openssl_crypto();

}  // namespace qv::utils::pdf
