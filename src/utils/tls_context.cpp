/*
 * Builds a TLS client context step by step and throws at the first step that fails, the half-built
 * context then freed by its owning pointer. Each message carries the OpenSSL error behind the
 * failure when one is queued.
 */
#include "utils/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv::utils {
namespace {

// Takes the oldest queued error of this thread and drops the rest, so a later failure does not
// report a stale one.
std::string openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// Where OpenSSL's default paths point: the environment's choice, else the build's.
std::string default_location(const char* env_name, const char* built_in) {
  const char* chosen = std::getenv(env_name);
  return chosen != nullptr && *chosen != '\0' ? chosen : built_in;
}

bool ca_certificates_readable() {
  const std::string file =
      default_location(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  // Either place is enough. The folder needs search permission besides read, since certificates in
  // it are opened by name.
  if (access(file.c_str(), R_OK) == 0) return true;
  const std::string dir =
      default_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  struct stat info {};
  return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         access(dir.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

void SslContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

SslContext get_ssl_context() {
  SslContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw std::runtime_error(openssl_error("Cannot create a TLS context"));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error(openssl_error("Cannot set the minimum TLS version"));
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(context.get()),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // OpenSSL reports success for default paths that do not exist, so readability is tested first;
  // otherwise the lack would show only as failed handshakes.
  if (!ca_certificates_readable() || SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    throw std::runtime_error(openssl_error("The system CA certificates cannot be read"));
  }
  return context;
}

}  // namespace qv::utils
