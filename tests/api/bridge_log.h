// The bridge logger's lines written while an object of this kind lives, each "level - message".
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

#include "utils/logging.h"

namespace qv::api::testing {

class BridgeLog {
 public:
  BridgeLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l - %v");
    utils::get_logger("api.app_api")->sinks().push_back(sink_);
  }
  ~BridgeLog() {
    auto& sinks = utils::get_logger("api.app_api")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  BridgeLog(const BridgeLog&) = delete;
  BridgeLog& operator=(const BridgeLog&) = delete;

  bool has(const std::string& text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string text() const {
    std::string lines;
    for (const auto& line : sink_->last_formatted()) lines += line + "\n";
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace qv::api::testing
