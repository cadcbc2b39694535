// HubSyncService: construction, its settings and device id, the store's switches and the status
// document.
#include "services/hub/hub_sync_service.h"

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "services/hub/hub_sync_service_internal.h"
#include "services/store/chain_stops.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/store_code.h"
#include "utils/uuid.h"

namespace qv::services {

// Holds the hub connection's settings and identity and reports its state. Most methods work on a
// settings document: the caller may pass one it has already read, and an empty or non-object one
// makes them read the stored settings. client builds a HubClient from that document, the bearer
// token, the device id and the device secret, making and saving the last two on first use.
// get_status gathers settings, loop state, last results and store counts into one document, which
// emit hands to the callback. Separate mutexes guard the identity, the loop and the last results.
HubSyncService::HubSyncService(std::shared_ptr<StorageService> storage,
                               config::SecureConfig& config, StatusCallback on_status,
                               std::string device_id, std::string app_version,
                               std::string ca_bundle_path)
    : storage_(std::move(storage)),
      config_(config),
      on_status_(std::move(on_status)),
      app_version_(std::move(app_version)),
      ca_bundle_path_(std::move(ca_bundle_path)),
      device_id_(std::move(device_id)),
      last_warnings_(std::make_unique<json>(json::array())),
      last_result_(std::make_unique<json>(json::object())) {}

json HubSyncService::settings() const {
  try {
    return config_.get_hub_settings();
  } catch (const std::exception& error) {
    hub_detail::logger()->error("hub: cannot read settings: {}", error.what());
    // Unreadable settings look like a hub that is switched off, so is_active answers false instead
    // of throwing.
    return json{{"enabled", false}, {"role", "off"}};
  }
}

void HubSyncService::save_settings(const json& changes) {
  try {
    // One read-change-write under the settings store's lock, so two saves never undo each
    // other's keys.
    config_.update_hub_settings([&](json& stored) {
      // Merges top-level keys only: keys not named in the changes stay, and a nested value is
      // replaced whole.
      for (const auto& [key, value] : changes.items()) stored[key] = value;
    });
  } catch (const std::exception& error) {
    // A failed save is only logged, so callers get no sign of it.
    hub_detail::logger()->error("hub: cannot save settings: {}", error.what());
  }
}

// An id given to the constructor wins over the stored one, and a new one is made only when both
// are empty. The lock spans the read and the save, so two threads cannot make two ids.
std::string HubSyncService::device_id() {
  std::lock_guard guard(device_mutex_);
  if (!device_id_.empty()) return device_id_;
  const std::string stored = hub_detail::text(settings(), "device_id");
  if (!stored.empty()) {
    device_id_ = stored;
    return device_id_;
  }
  device_id_ = utils::uuid4_hex();
  save_settings(json{{"device_id", device_id_}});
  return device_id_;
}

std::string HubSyncService::device_secret(const json& s) {
  // The first look needs no lock, since it reads only the caller's copy; the lock is taken only
  // when that copy has no secret.
  std::string secret = hub_detail::text(s, "device_secret");
  if (!secret.empty()) return secret;
  std::lock_guard guard(device_mutex_);
  // Another caller, holding settings read before, may have made it since: one secret only.
  secret = hub_detail::text(settings(), "device_secret");
  if (secret.empty()) {
    // Kept before the hub hears of it, so a registration whose answer is lost still holds.
    secret = utils::sha256_hex(utils::secure_random_bytes(32));
    save_settings(json{{"device_secret", secret}});
  }
  return secret;
}

// Needs both the switch and a working role: enabled with role "off" is inactive. The comparison is
// with a JSON boolean, so a stored 1 or "true" does not count as enabled.
bool HubSyncService::is_active(const json& given) const {
  const json s = given.is_object() && !given.empty() ? given : settings();
  const std::string role = hub_detail::text(s, "role");
  return s.value("enabled", json(false)) == true && (role == "store" || role == "manager");
}

// A null document stands for the stored settings.
bool HubSyncService::is_active() const { return is_active(json()); }

// The flags belong to the store's hub_sync functions and not to this object, so changed settings
// reach them only through a call like this one.
void HubSyncService::apply_flags(const json& given) const {
  hub_sync::apply_flags(given.is_object() && !given.empty() ? given : settings());
}

void HubSyncService::clear_flags() { hub_sync::clear_flags(); }

std::string HubSyncService::bearer_token(const std::string& token_mode,
                                         const std::string& token) const {
  // In custom mode the given token is used as it is, even when empty; any other mode falls back to
  // the cloud account's token, or to an empty string if that is not text.
  if (token_mode == "custom") return token;
  const json account = config_.get("cloud_account_token", "");
  return account.is_string() ? account.get<std::string>() : "";
}

// Each call builds a new client that the caller owns. Its abort callback holds `this`, so the
// client must not be used after the service is gone.
std::unique_ptr<HubClient> HubSyncService::client(const json& given) {
  const json s = given.is_object() && !given.empty() ? given : settings();
  auto hub = std::make_unique<HubClient>(
      hub_detail::text(s, "url"),
      bearer_token(hub_detail::text(s, "token_mode"), hub_detail::text(s, "token")), device_id(),
      std::chrono::seconds(15), ca_bundle_path_);
  hub->set_device_secret(device_secret(s));
  // A loop, or a call, told to stop ends the transfer it is in.
  hub->set_abort([this] { return stop_requested(); });
  return hub;
}

bool HubSyncService::running() const {
  std::lock_guard guard(loop_mutex_);
  // A thread whose loop has ended stays joinable until it is joined, so joinable alone would still
  // report it as running.
  return thread_.joinable() && loop_ && !hub_detail::loop_done(*loop_);
}

json HubSyncService::get_status() {
  const json s = settings();
  json warnings;
  json result;
  {
    // Held only for copying the two documents; the settings, store and thread queries run outside
    // it.
    std::lock_guard guard(result_mutex_);
    warnings = *last_warnings_;
    result = *last_result_;
  }
  json stores = s.value("stores", json::array());
  // Readers of the status can rely on an array here, whatever the settings hold.
  if (!stores.is_array()) stores = json::array();
  // A missing role reads as "off". Building this document can also write: device_id() makes and
  // saves an id if there is none yet.
  json status = {{"enabled", s.value("enabled", json(false)) == true},
                 {"role", s.contains("role") ? hub_detail::text(s, "role") : "off"},
                 {"store_code", utils::normalise_store_code(hub_detail::text(s, "store_code"))},
                 {"store_name", hub_detail::text(s, "store_name")},
                 {"url", hub_detail::text(s, "url")},
                 {"running", running()},
                 {"registered", registered()},
                 {"last_push_at", hub_detail::text(s, "last_push_at")},
                 {"last_pull_at", hub_detail::text(s, "last_pull_at")},
                 {"last_error", hub_detail::text(s, "last_error")},
                 {"backoff_seconds", backoff_.load()},
                 {"warnings", std::move(warnings)},
                 {"last_result", std::move(result)},
                 {"stores", std::move(stores)},
                 {"device_id", device_id()}};
  // The store's figures stand or fall together: if one read throws, the handler resets them all,
  // including those already filled in, so the document has the same keys either way.
  try {
    status["pending"] = storage_->count_outbox();
    status["cursor"] = hub_detail::stored_cursor(*storage_);
    status["mirrored"] = storage_->count_mirrored_by_table();
    // Why this installation issues nothing more, once the hub retired it.
    status["retired"] = storage_->get_sync_state(std::string(HUB_RETIRED_KEY));
    // Why this installation issues nothing until a record that would break its chain is
    // resolved.
    status["chain_stopped"] = storage_->get_sync_state(std::string(HUB_CHAIN_STOPPED_KEY));
    // The invoices the device this one replaced delivered and the hub refused.
    const json delivered = utils::parse_trusted_json_or_discarded(
        storage_->get_sync_state(std::string(hub_detail::DELIVERY_REFUSED_KEY)));
    status["refused_deliveries"] = delivered.is_array() ? delivered : json::array();
    // The own records the hub refused, until it takes a later version of each.
    status["refused_records"] = hub_detail::own_refused_names(*storage_);
    // The own rectificatives to annul, so the books agree with an annulment the agency holds.
    status["rectificatives_to_annul"] = hub_detail::rectificatives_to_annul(*storage_);
  } catch (const std::exception&) {
    status["pending"] = 0;
    status["cursor"] = 0;
    status["mirrored"] = json::object();
    status["retired"] = "";
    status["chain_stopped"] = "";
    status["refused_deliveries"] = json::array();
    status["refused_records"] = json::array();
    status["rectificatives_to_annul"] = json::array();
  }
  return status;
}

void HubSyncService::emit() {
  // Without a listener the status is not built at all, which spares the store queries.
  if (!on_status_) return;
  try {
    // A failure in the callback is logged and goes no further, so a listener's exception does not
    // interrupt the work that reported the status.
    on_status_(get_status());
  } catch (const std::exception& error) {
    hub_detail::logger()->error("hub: on_status failed: {}", error.what());
  }
}

// Makes one row per device and not per store: two devices sharing a store code give two rows, in
// the order received. Devices without a store code are left out, and anything but an array gives
// an empty list.
json HubSyncService::stores_from(const json& devices) {
  json out = json::array();
  if (!devices.is_array()) return out;
  for (const json& device : devices) {
    if (!device.is_object() || hub_detail::text(device, "store_code").empty()) continue;
    out.push_back(json{{"code", hub_detail::text(device, "store_code")},
                       {"name", hub_detail::text(device, "store_name")},
                       {"role", hub_detail::text(device, "role")},
                       {"device_id", hub_detail::text(device, "device_id")},
                       {"last_seen", hub_detail::text(device, "last_seen")}});
  }
  return out;
}

}  // namespace qv::services
