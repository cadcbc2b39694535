// A stand-in for the AEAT's VERI*FACTU web service: HTTPS on 127.0.0.1 with a test CA made at
// test time, requiring a client certificate signed by that CA, answering on the service path
// with scripted answers (fixture documents in a SOAP envelope, faults, error pages, an empty or
// non-XML body, a dropped connection, an answer held until the test releases it).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/aeat/xml_service_aeat_client.h"
#include "services/signing/test_certificates.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace qv::testing {

inline std::string aeat_fixture(const std::string& name) {
  return read_file(std::filesystem::path(QV_FIXTURE_DIR) / "aeat_answers" / name);
}

// A fixture answer document inside a SOAP envelope, as the agency sends it.
inline std::string soap_wrapped(const std::string& document) {
  std::string body = document;
  if (body.rfind("<?xml", 0) == 0) body = body.substr(body.find("?>") + 2);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<env:Body>" +
         body + "</env:Body></env:Envelope>";
}

struct StandInAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml; charset=utf-8";
  bool drop = false;  // the connection breaks in the middle of the answer
  bool hold = false;  // the answer waits until release() is called

  static StandInAnswer document(const std::string& fixture) {
    return {.status = 200, .body = soap_wrapped(aeat_fixture(fixture))};
  }
  static StandInAnswer fault(const std::string& fixture) {
    return {.status = 500, .body = aeat_fixture(fixture)};
  }
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string client_subject;  // the client certificate's subject, one line
  std::string env;             // which of the four endpoints was called
};

class AeatStandIn {
 public:
  // `folder` receives the CA bundle.
  explicit AeatStandIn(const std::filesystem::path& folder)
      : server_cert_(ca_.issue({.subject = {{"CN", "127.0.0.1"}}}, "IP:127.0.0.1")),
        server_key_(test_key()),
        server_(server_cert_.get(), server_key_.get(), client_store()) {
    ca_bundle_ = folder / "stand_in_ca.pem";
    write_file(ca_bundle_, TestCa::pem_of(ca_.certificate()));
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    server_.Post(std::string(services::AEAT_SERVICE_PATH), handle);
    server_.Get(std::string(services::AEAT_SERVICE_PATH), handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~AeatStandIn() {
    release();
    server_.stop();
    thread_.join();
  }

  const TestCa& ca() const { return ca_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base_url() + std::string(services::AEAT_SERVICE_PATH); }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

  // Every endpoint points here.
  services::AeatEndpoints endpoints() const {
    return {.production = url() + "?env=production",
            .testing = url() + "?env=testing",
            .production_seal = url() + "?env=production_seal",
            .testing_seal = url() + "?env=testing_seal",
            .ca_bundle_path = ca_bundle_.string()};
  }

  // Answers to give, in order; once used up, `fallback` answers.
  void script(std::vector<StandInAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  void set_fallback(StandInAnswer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Blocks until `count` requests have arrived (a held answer counts once it is waiting).
  void wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  X509_STORE* client_store() {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_.certificate().get());
    return store;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    StandInAnswer answer;
    {
      std::unique_lock lock(mutex_);
      SeenRequest seen{req.method, req.path, req.body, req.headers, "", req.get_param_value("env")};
      if (req.ssl != nullptr) {
        if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
          char line[512];
          X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
          seen.client_subject = line;
          X509_free(peer);
        }
      }
      seen_.push_back(std::move(seen));
      if (script_.empty()) {
        answer = fallback_;
      } else {
        answer = script_.front();
        script_.pop_front();
      }
      changed_.notify_all();
      if (answer.hold) changed_.wait(lock, [&] { return released_; });
    }
    res.status = answer.status;
    if (answer.drop) {
      const std::string body = answer.body.empty() ? std::string(200, 'x') : answer.body;
      res.set_content_provider(body.size() * 2, answer.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
      return;
    }
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  }

  TestCa ca_;
  utils::Certificate server_cert_;
  utils::PrivateKey server_key_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::filesystem::path ca_bundle_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<StandInAnswer> script_;
  StandInAnswer fallback_ = StandInAnswer::document("accepted.xml");
  std::vector<SeenRequest> seen_;
  bool released_ = false;
};

}  // namespace qv::testing
