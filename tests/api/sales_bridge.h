// What the contract and budget bridge tests share: a signing certificate in the settings, the
// mail settings pointed at a local SMTP stand-in, a PDF chosen through the bridge's own picker,
// and the lines the bridge logs.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/mail/smtp_stand_in.h"
#include "services/signing/test_certificates.h"
#include "services/users/user_service.h"
#include "support/pdf_tools.h"
#include "utils/logging.h"
#include "support/source_paths.h"

namespace qv::api {

// The mail settings of the stand-in, saved through the bridge so the senders are rebuilt.
inline void configure_mail(AppApi& api, const services::smtp_testing::SmtpStandIn& server) {
  api.set_connection_targets({.mail_ca_bundle = services::smtp_testing::pki().ca.string()});
  ASSERT_EQ(api.call("save_smtp_config", {{{"host", "127.0.0.1"},
                                           {"port", server.port()},
                                           {"user", services::smtp_testing::USER},
                                           {"password", services::smtp_testing::PASSWORD},
                                           {"use_tls", true},
                                           {"from_email", services::smtp_testing::USER}}})["ok"],
            true);
}

class SalesBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    sink_->set_pattern("%l - %v");
    utils::get_logger("api.app_api")->sinks().push_back(sink_);
    source_pdf = root() / "upload.pdf";
    std::filesystem::copy_file(std::filesystem::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf",
                               source_pdf);
    api->set_url_launcher([this](const std::string& uri) {
      launched.push_back(uri);
      return true;
    });
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("api.app_api")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    Bridge::TearDown();
  }

  // A certificate and its password saved in the settings, as the signing screen saves them.
  void configure_certificate() {
    qv::testing::CertSpec spec;
    spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
    const auto p12 = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec);
    ASSERT_TRUE(api->secure_config().set_certificate_path(p12.string()));
    ASSERT_TRUE(api->secure_config().set_certificate_password("clave"));
  }
  void configure_mail(const services::smtp_testing::SmtpStandIn& server) {
    qv::api::configure_mail(*api, server);
  }
  // `path` chosen in the bridge's PDF picker; answers the picker's path.
  std::string pick(const std::filesystem::path& path) {
    window->open_answer = path.string();
    const json picked = call("pick_pdf_file", {"Elegir"});
    EXPECT_EQ(picked, json({{"ok", true}, {"path", path.string()}}));
    window->open_answer.reset();
    return path.string();
  }
  std::string log() const {
    std::string text;
    for (const std::string& line : sink_->last_formatted()) text += line + "\n";
    return text;
  }
  static std::filesystem::path data_folder() { return config::get_data_subdir(); }
  // The paths below the data folder, one a line.
  static std::string listing() {
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_folder())) {
      names += entry.path().string() + "\n";
    }
    return names;
  }
  // Calls each row whose guard key `role` does not hold and expects the guard's exact refusal;
  // answers how many rows were called.
  int expect_forbidden(const std::vector<std::pair<std::string, json>>& rows,
                       const std::string& role) {
    const auto held = services::permissions_for(role);
    int refused = 0;
    for (const auto& [name, args] : rows) {
      const auto& method = api->registry().methods()[*api->registry().index_of(name)];
      const std::string key(method.guard.key());
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      EXPECT_EQ(call(name, args),
                json({{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}}))
          << name << " " << role;
      ++refused;
    }
    return refused;
  }
  // The database as the sqlite3 tool dumps it.
  static std::string dump() {
    return qv::testing::run_command("sqlite3 -cmd '.timeout 30000' " +
                                    qv::testing::quoted(data_folder() / "invoices.db") + " .dump")
        .output;
  }

  std::filesystem::path source_pdf;
  std::vector<std::string> launched;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace qv::api
