// The collections preferences of the settings screen: Stripe automation, fee booking, the
// automatic reminders and the page after a Stripe mandate is signed. The settings store cleans
// each value; the bridge checks only the return page's scheme.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "config/secure_config.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {

void AppApi::register_collection_methods() {
  register_collect_settings_methods();
  register_collect_rate_methods();
  register_collect_reminder_methods();
  register_collect_sepa_methods();
  register_collect_mandate_methods();
  register_collect_stripe_methods();
}

json AppApi::object_argument(const json& value, const char* what) {
  if (!utils::truthy(value)) return json::object();
  if (!value.is_object()) {
    throw std::invalid_argument(std::string(what) + " must be an object, not " + value.type_name());
  }
  return value;
}

void AppApi::register_collect_settings_methods() {
  methods_.add({.name = "get_collections_settings"}, [this](const Args&) {
    return to_jsonable(
        json{{"ok", true}, {"settings", secure_config_->get_collections_settings()}});
  });
  methods_.add({.name = "save_collections_settings"}, [this](const Args& args) -> json {
    const json values = object_argument(args[0], "values");
    const std::string url =
        utils::strip(text_or_empty(values.value("stripe_mandate_return_url", json())));
    const std::string scheme = utils::lower(url);
    if (!url.empty() && !scheme.starts_with("https://") && !scheme.starts_with("http://")) {
      return {{"ok", false}, {"reason", "invalid_url"}};
    }
    if (!secure_config_->set_collections_settings(values)) {
      return {{"ok", false}, {"reason", "save_failed"}};
    }
    return to_jsonable(
        json{{"ok", true}, {"settings", secure_config_->get_collections_settings()}});
  });
}

}  // namespace qv::api
