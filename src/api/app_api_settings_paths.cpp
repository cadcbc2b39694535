// The start's upgrade of the file paths the settings keep to the form relative to the data
// folder.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "config/stored_paths.h"
#include "services/signing/own_key_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// `value` with each text `at` names rewritten (config::to_stored); the count in `rewritten`.
using Rewrite = std::function<void(json& value, int& rewritten)>;

void rewrite_text(json& text, int& rewritten) {
  if (!text.is_string()) return;
  const std::string kept = config::to_stored(text.get<std::string>());
  if (kept == text.get<std::string>()) return;
  text = kept;
  ++rewritten;
}

// Each member of an object group, or its "path" member when it is an object.
void rewrite_members(json& group, int& rewritten) {
  if (!group.is_object()) return;
  for (auto& [name, entry] : group.items()) {
    if (entry.is_object()) {
      if (entry.contains("path")) rewrite_text(entry["path"], rewritten);
    } else {
      rewrite_text(entry, rewritten);
    }
  }
}

}  // namespace

int AppApi::keep_settings_paths_relative() {
  const std::pair<std::string, Rewrite> groups[] = {
      {std::string(services::own_key_service::OWN_KEYS_KEY), rewrite_members},
      {std::string(config::SecureConfig::ISSUER_CERTS_KEY), rewrite_members},
      {"certificate_path", rewrite_text},
      {std::string(SERIES_LOGOS_KEY), rewrite_members},
      {std::string(LAST_LOGO_KEY), rewrite_text}};
  int total = 0;
  for (const auto& group : groups) {
    const std::string& key = group.first;
    const Rewrite rewrite = group.second;
    int rewritten = 0;
    const bool written = secure_config_->update(key, [&](const json& current) {
      json value = current;
      rewrite(value, rewritten);
      return rewritten > 0 ? std::optional<json>(std::move(value)) : std::nullopt;
    });
    if (rewritten > 0 && !written) {
      logger()->error("The paths of the setting {} stay as they were: {}", key,
                      secure_config_->get_last_error());
      continue;
    }
    total += rewritten;
  }
  if (total > 0) logger()->warn("{} paths of the settings made relative to the data folder", total);
  return total;
}

}  // namespace qv::api
