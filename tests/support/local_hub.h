// A hub in the test's own process: its store in a folder of the test and its HTTP server on a
// free port of 127.0.0.1, answering the given token.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "config/secure_config.h"
#include "hub_server/core.h"
#include "hub_server/standalone.h"

namespace qv::testing {

// Points an installation's hub settings at the hub at `url` answering `token`, as `role` of the
// store `code`.
inline void point_at_hub(config::SecureConfig& config, const std::string& url,
                         const std::string& token, const std::string& role,
                         const std::string& code) {
  config.update_hub_settings([&](nlohmann::ordered_json& s) {
    s.update(nlohmann::ordered_json{{"enabled", true},
                                    {"url", url},
                                    {"token_mode", "custom"},
                                    {"token", token},
                                    {"role", role},
                                    {"store_code", code}});
  });
}

struct LocalHub {
  LocalHub(const std::filesystem::path& folder, const std::string& token,
           hub::HubServerOptions options = {}, hub::RegistrationLimits limits = {})
      : core((std::filesystem::create_directories(folder), folder / "hub.db").string(),
             "standalone", std::move(limits)),
        server(core, token, std::move(options)) {
    port = server.bind("127.0.0.1", 0);
    server.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  hub::HubCore core;
  hub::HubHttpServer server;
  int port = 0;
};

}  // namespace qv::testing
