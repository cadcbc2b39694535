// The bridge's hub synchroniser: its construction at start-up and its status events.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/event_emitter.h"
#include "config/version.h"
#include "services/hub/hub_sync_service.h"
#include "utils/logging.h"

namespace qv::api {

void AppApi::try_init_hub_service() {
  try {
    hub_sync_service_ = std::make_shared<services::HubSyncService>(
        storage_service_, *secure_config_, [this](const json& status) { on_hub_status(status); },
        "", std::string(config::APP_VERSION));
    hub_sync_service_->start();
  } catch (const std::exception& error) {
    utils::get_logger("api.app_api")->error("Hub sync init failed (non-fatal): {}", error.what());
    hub_sync_service_.reset();
  }
}

void AppApi::on_hub_status(const json& status) {
  try {
    emit("hub:status", status);
  } catch (const std::exception& error) {
    utils::get_logger("api.app_api")->error("hub:status emit failed: {}", error.what());
  }
}

}  // namespace qv::api
