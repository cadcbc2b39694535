#include "services/dashboard/quarterly_alert_service.h"

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services::quarterly_alert_service {

std::string alert_setting_key(std::string_view kind) {
  return std::string(SECURE_ENABLE_PREFIX) + std::string(kind);
}

bool alert_enabled(const config::SecureConfig& settings, std::string_view kind) {
  try {
    return utils::truthy(settings.get(alert_setting_key(kind), true));
  } catch (const std::exception& e) {
    utils::get_logger("services.quarterly_alert_service")
        ->debug("alert switch {} unreadable: {}", kind, e.what());
    return true;
  }
}

}  // namespace qv::services::quarterly_alert_service
