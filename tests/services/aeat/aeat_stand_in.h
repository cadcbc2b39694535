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
#include <vector>

#include "services/aeat/xml_service_aeat_client.h"
#include "services/signing/test_certificates.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::testing {

inline std::string aeat_fixture(const std::string& name) {
  return read_file(std::filesystem::path(qv::testing::fixture_dir()) / "aeat_answers" / name);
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
      : https_("Stand-in AEAT Test CA", folder / "stand_in_ca.pem", true) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    https_.routes().Post(std::string(services::AEAT_SERVICE_PATH), handle);
    https_.routes().Get(std::string(services::AEAT_SERVICE_PATH), handle);
    https_.start();
  }

  ~AeatStandIn() {
    release();
    https_.stop();
  }

  const TestCa& ca() const { return https_.ca(); }
  std::string base_url() const { return https_.base_url(); }
  std::string url() const { return base_url() + std::string(services::AEAT_SERVICE_PATH); }
  const std::filesystem::path& ca_bundle() const { return https_.ca_bundle(); }

  // Every endpoint points here.
  services::AeatEndpoints endpoints() const {
    return {.production = url() + "?env=production",
            .testing = url() + "?env=testing",
            .production_seal = url() + "?env=production_seal",
            .testing_seal = url() + "?env=testing_seal",
            .ca_bundle_path = ca_bundle().string()};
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
    write_answer(res, answer.status, answer.body, answer.content_type, answer.drop);
  }

  HttpsServer https_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<StandInAnswer> script_;
  StandInAnswer fallback_ = StandInAnswer::document("accepted.xml");
  std::vector<SeenRequest> seen_;
  bool released_ = false;
};

}  // namespace qv::testing
