// The cloud backup service stood in on 127.0.0.1 with a test CA: the upload, the listing and the
// download answer the status and body a test sets, and the last request's parts are kept.
#pragma once

#include <filesystem>
#include <string>

#include "support/https_server.h"

namespace qv::testing {

class CloudBackupStandIn {
 public:
  // The CA's PEM goes to `ca_bundle`.
  explicit CloudBackupStandIn(std::filesystem::path ca_bundle)
      : server_("Backup CA", std::move(ca_bundle)) {
    server_.routes().Post("/v1/backup/upload",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            authorization = req.get_header_value("Authorization");
                            if (req.has_file("file")) {
                              const auto file = req.get_file_value("file");
                              uploaded_name = file.filename;
                              uploaded = file.content;
                            }
                            answer(res);
                          });
    server_.routes().Get("/v1/backup/list",
                         [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server_.routes().Get(R"(/v1/backup/download/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           downloaded_id = req.matches[1];
                           answer(res);
                         });
    server_.start();
  }

  std::string base_url() const { return server_.base_url(); }

  // Written by the test between requests, read by the server's thread during one.
  int status = 200;
  std::string body = R"({"backup_id": "b-1", "message": "stored"})";
  // What the last request carried.
  std::string authorization;
  std::string uploaded_name;
  std::string uploaded;
  std::string downloaded_id;

 private:
  void answer(httplib::Response& res) {
    res.status = status;
    if (status == 301) res.set_header("Location", server_.base_url() + "/elsewhere");
    res.set_content(body, "application/json");
  }

  HttpsServer server_;
};

}  // namespace qv::testing
