// The secrets scan of the settings tests: what every logger writes during a test goes to a file
// in the test's folder, and the answers, that trail and the settings file are searched for each
// secret the test typed.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::api::testing {

class LogTrail {
 public:
  explicit LogTrail(std::filesystem::path file) : file_(std::move(file)) {
    utils::add_log_file(file_);
    spdlog::set_level(spdlog::level::debug);
  }
  std::string text() const {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    return qv::testing::read_file(file_);
  }

 private:
  std::filesystem::path file_;
};

// Fails once for every secret found in one of the texts.
inline void expect_no_secrets(const std::vector<std::string>& texts,
                              const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "secret '" << secret << "' in " << text;
    }
  }
}

}  // namespace qv::api::testing
