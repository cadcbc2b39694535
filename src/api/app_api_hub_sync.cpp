// The bridge's hub synchroniser: its construction at start-up, its status events and the store
// tag of an issued invoice.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/event_emitter.h"
#include "config/version.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/store_code.h"

namespace qv::api {
namespace {

// Starts the hub synchroniser and connects it to the rest of the bridge. Its status reports come
// back through on_hub_status and leave as hub:status events, and apply_hub_store wakes it after an
// invoice has been given its store. Standard exceptions are logged here and not passed on, so a
// failing hub does not fail the caller.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

void AppApi::try_init_hub_service() {
  try {
    hub_sync_service_ = std::make_shared<services::HubSyncService>(
        storage_service_, *secure_config_, [this](const json& status) { on_hub_status(status); },
        "", std::string(config::APP_VERSION));
    hub_sync_service_->start();
  } catch (const std::exception& error) {
    logger()->error("Hub sync init failed (non-fatal): {}", error.what());
    // The object may already exist when start() throws; dropping it is what makes hub_locked
    // answer service_unavailable.
    hub_sync_service_.reset();
  }
}

void AppApi::on_hub_status(const json& status) {
  try {
    emit("hub:status", status);
  } catch (const std::exception& error) {
    logger()->error("hub:status emit failed: {}", error.what());
  }
}

void AppApi::apply_hub_store(const json& invoice_id, const json& payload) const {
  if (!hub_sync_service_ || hub_role() == "off") return;
  try {
    const std::string store =
        utils::normalise_store_code(text_or_empty(field(payload, "store_id")));
    // Only a manager may assign the invoice to a store; in the store role the payload's store_id
    // is ignored.
    if (!store.empty() && utils::truthy(invoice_id) && hub_role() == "manager") {
      if (utils::valid_store_code(store)) {
        storage_service_->set_invoice_store(to_id(invoice_id), store);
      } else {
        logger()->warn("hub store tagging skipped: the store id is no store code");
      }
    }
    // Reached even when no tag was set, since the synchroniser is to be woken for the invoice
    // either way.
    hub_sync_service_->wake();
  } catch (const std::exception&) {
    logger()->error("hub store tagging failed");
  }
}

}  // namespace qv::api
