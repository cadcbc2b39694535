// The active issuer as the invoice form, the welcome tour and the agent tools read it.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "services/issuing/current_issuer_provider.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

json AppApi::get_issuer_profile() const {
  try {
    json profile = services::get_current_issuer_provider().get_profile();
    // An empty object, or anything that is not an object, becomes null, so callers have a single
    // value to test for "no profile".
    if (!profile.is_object() || profile.empty()) profile = nullptr;
    const json nif = profile.is_object() ? profile.value("nif", json()) : json();
    // The NIF must be set and hold more than blanks: "  " does not count. A profile with a name
    // but no NIF is still returned, with configured false. The truthy test comes first, so a null
    // NIF is not turned into text.
    const bool configured = utils::truthy(nif) && !utils::strip(utils::to_str(nif)).empty();
    return {{"ok", true}, {"configured", configured}, {"profile", profile}};
  } catch (const std::exception& e) {
    logger()->error("get_issuer_profile failed: {}", e.what());
    return {{"ok", false}, {"configured", false}, {"profile", nullptr}, {"error", e.what()}};
  }
}

void AppApi::register_issuer_profile_methods() {
  methods_.add({.name = "get_issuer_profile"},
               [this](const Args&) { return get_issuer_profile(); });
}

}  // namespace qv::api
