// The HTTPS side of the local stand-ins: a server on a free port of 127.0.0.1 whose certificate
// for that address is signed by a CA made at test time (its PEM written for the client to
// trust), and how a stand-in writes an answer.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "services/signing/test_certificates.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/unused_port.h"

namespace qv::testing {

// The answer with its body; with `drop` the connection breaks in the middle of the body.
inline void write_answer(httplib::Response& res, int status, const std::string& body,
                         const std::string& content_type, bool drop) {
  res.status = status;
  if (drop) {
    const std::string sent = body.empty() ? std::string(200, 'x') : body;
    res.set_content_provider(sent.size() * 2, content_type,
                             [sent](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(sent.data(), sent.size());
                               return true;
                             });
    return;
  }
  if (!body.empty()) res.set_content(body, content_type);
}

class HttpsServer {
 public:
  // The CA's PEM goes to `ca_bundle`. With `client_certificates` every client must present a
  // certificate signed by the CA.
  HttpsServer(const std::string& ca_name, std::filesystem::path ca_bundle,
              bool client_certificates = false)
      : ca_(ca_name),
        cert_(ca_.issue({.subject = {{"CN", "127.0.0.1"}}}, "IP:127.0.0.1")),
        key_(test_key()),
        server_(cert_.get(), key_.get(), client_certificates ? client_store() : nullptr),
        ca_bundle_(std::move(ca_bundle)) {
    write_file(ca_bundle_, TestCa::pem_of(ca_.certificate()));
    // Without SO_REUSEPORT: a busy port is an error, never shared.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  ~HttpsServer() { stop(); }

  // Where the routes are set before start().
  httplib::SSLServer& routes() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Stops listening and waits for the server's thread; an answer still held keeps it waiting.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  const TestCa& ca() const { return ca_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

 private:
  X509_STORE* client_store() const {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_.certificate().get());
    return store;
  }

  TestCa ca_;
  utils::Certificate cert_;
  utils::PrivateKey key_;
  httplib::SSLServer server_;
  std::filesystem::path ca_bundle_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qv::testing
