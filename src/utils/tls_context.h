// TLS client contexts for HTTPS clients, trusting the system's CA certificates.
#pragma once

#include <memory>

struct ssl_ctx_st;

namespace qv::utils {

struct SslContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using SslContext = std::unique_ptr<ssl_ctx_st, SslContextFree>;

// A new client context (TLS 1.2 or later) that verifies the server's certificate chain against
// the system CA bundle (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
// refuses partial wildcards. The host name is checked per connection: give it to SSL_set1_host.
// Throws std::runtime_error when the context cannot be built or no CA certificates can be read.
SslContext get_ssl_context();

}  // namespace qv::utils
