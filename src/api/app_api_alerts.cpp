// The alerts card: the switch of each quarterly alert kind of the dashboard.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/dashboard/quarterly_alert_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace alerts = services::quarterly_alert_service;

}  // namespace

// Reads and writes one on/off setting per alert kind in the secure config. ALERT_KINDS drives both
// directions: the getter answers one flag for each kind in it, and the setter refuses a kind
// outside it.
json AppApi::get_alert_settings() const {
  json answer = {{"ok", true}};
  for (std::string_view kind : alerts::ALERT_KINDS) {
    answer[std::string(kind)] = alerts::alert_enabled(*secure_config_, kind);
  }
  return answer;
}

json AppApi::set_alert_setting(const json& kind_arg, const json& enabled_arg) {
  const std::string kind = utils::strip(text_or_empty(kind_arg));
  // The kind becomes part of a settings key, so this check keeps arbitrary names from the page out
  // of the config. Surrounding spaces are already stripped, so " x " is looked up as "x".
  if (std::find(alerts::ALERT_KINDS.begin(), alerts::ALERT_KINDS.end(), kind) ==
      alerts::ALERT_KINDS.end()) {
    return {{"ok", false}, {"reason", "unknown_kind"}};
  }
  // Takes the value by truthiness, so 0 or null switches the alert off.
  const bool enabled = utils::truthy(enabled_arg);
  if (!secure_config_->set(alerts::alert_setting_key(kind), enabled)) {
    return {{"ok", false}, {"reason", "save_failed"}};
  }
  return {{"ok", true}, {"kind", kind}, {"enabled", enabled}};
}

void AppApi::register_alert_methods() {
  methods_.add({.name = "get_alert_settings"},
               [this](const Args&) { return get_alert_settings(); });
  methods_.add({.name = "set_alert_setting"},
               [this](const Args& args) { return set_alert_setting(args[0], args[1]); });
}

}  // namespace qv::api
