/*
 * Runs TLS handshakes over loopback to see which server certificates a context from
 * get_ssl_context accepts. The fixture makes fresh keys and certificates with the openssl command,
 * and a test then points SSL_CERT_FILE and SSL_CERT_DIR at what may be trusted. Each case starts a
 * server thread and connects to it once through handshake(), which asks for a new context on every
 * call, so the trust variables must be set first.
 */
#include "utils/tls_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT_EQ leaves only this helper, and the caller goes on. The redirection puts stderr
// into the output shown with the failure.
void openssl(const std::string& arguments) {
  auto result = qv::testing::run_command("openssl " + arguments + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
}

using qv::testing::ScopedEnv;

// A TLS server on 127.0.0.1 that completes one handshake with `cert` and `key`.
class OneShotTlsServer {
 public:
  OneShotTlsServer(const fs::path& cert, const fs::path& key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server certificate not loaded");
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is zero from the initialiser, so the kernel picks a free one, and getsockname
    // writes it back into address.
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached.
    listen(listener_, 1);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client = accept(listener_, nullptr, nullptr);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      // The result is ignored: a client that refuses the certificate can make this fail too, and
      // the verdict is taken on the client's side.
      SSL_accept(ssl);
      SSL_free(ssl);
      close(client);
    });
  }
  ~OneShotTlsServer() {
    // The join comes first because the thread still uses listener_ and context_. It waits for
    // accept to return, so each server needs one client that connects.
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Handshake through a context of get_ssl_context, checking `host`; the verify result on failure.
std::optional<long> handshake(int port, const std::string& host) {
  SslContext context = get_ssl_context();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  SSL* ssl = SSL_new(context.get());
  SSL_set_fd(ssl, fd);
  // Adds the name to what verification checks; without it a trusted chain would pass for any host.
  SSL_set1_host(ssl, host.c_str());
  std::optional<long> failure;
  // Read before SSL_free. A handshake that broke for a reason other than the certificate gives
  // X509_V_OK here, which the test tells apart from a refusal.
  if (SSL_connect(ssl) != 1) failure = SSL_get_verify_result(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return failure;
}

class TlsContextTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // OpenSSL writes through plain write(): a peer that hung up must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string dir = root().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    openssl("req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
            "/ca.pem -subj /CN=Test-CA");
    openssl("req" + ec + " -keyout " + dir + "/server.key -out " + dir +
            "/server.csr -subj /CN=localhost");
    qv::testing::write_file(root() / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    openssl("x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
            "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/san.ext -out " + dir +
            "/server.pem");
    // The name matches localhost, so lack of trust is what sets this certificate apart from
    // server.pem.
    openssl("req -x509" + ec + " -keyout " + dir + "/self.key -out " + dir +
            "/self.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    fs::create_directories(root() / "no-certs");
  }
  // Both variables are replaced: with the file alone, the system's certificate directory could
  // still supply trusted roots.
  void trust_only(const fs::path& bundle) {
    cert_file_.emplace("SSL_CERT_FILE", bundle.c_str());
    cert_dir_.emplace("SSL_CERT_DIR", (root() / "no-certs").c_str());
  }
  void trust_nothing() {
    cert_file_.emplace("SSL_CERT_FILE", (root() / "missing.pem").c_str());
    cert_dir_.emplace("SSL_CERT_DIR", (root() / "missing-dir").c_str());
  }

 private:
  std::optional<ScopedEnv> cert_file_, cert_dir_;
};

TEST_F(TlsContextTest, VerifiesChainAndHostName) {
  trust_only(root() / "ca.pem");
  const struct {
    const char* what;
    const char* cert;
    const char* key;
    const char* host;
    bool accepted;
  } cases[] = {
      {"trusted chain, matching name", "server.pem", "server.key", "localhost", true},
      {"trusted chain, other name", "server.pem", "server.key", "other.example", false},
      {"self-signed certificate", "self.pem", "self.key", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotTlsServer server(root() / c.cert, root() / c.key);
    const auto failure = handshake(server.port(), c.host);
    if (c.accepted) {
      // The message is evaluated only when the expectation fails, and then failure holds a value.
      EXPECT_EQ(failure, std::nullopt) << "verify result " << *failure;
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_NE(*failure, X509_V_OK) << "the handshake must fail on verification";
    }
  }
}

TEST_F(TlsContextTest, UnreadableCaBundleIsRaised) {
  trust_nothing();
  EXPECT_THROW(get_ssl_context(), std::runtime_error);
}

}  // namespace
}  // namespace qv::utils
