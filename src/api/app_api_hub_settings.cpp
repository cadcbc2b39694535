// The bridge's hub tab: the hub settings as the page sees them (never the token or the device's
// secret), joining, changing and leaving the hub (with the claim code of a manager's hand-over),
// the probe of unsaved values, a sync on request, the status, the device roster page by page,
// the manager's hand-over of a store code to a named device, and the store codes other screens
// offer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/store_code.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Merges what the page typed with the stored hub record, checks the result, stores it, and drives
// the synchroniser accordingly. A save runs in a fixed order: validate, write, restart, register,
// and on a first enrolment queue the local rows. Members that need the synchroniser ask hub_locked
// first, while reading the settings and listing the stores also work without it. Registration,
// probe, sync, roster and hand-over carry the token of stopping_, so a shutdown can end them.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The stored token mode of the installation's own account credential; "custom" is a token of
// a self-hosted hub.
constexpr const char* ACCOUNT_MODE = "cloud_account";

// The record as the page gets it: without the token, with whether one is stored.
json settings_view(json record) {
  // Read before the erase, since has_token is worked out from it; a null or non-string token
  // counts as none stored. The record is a copy, so erasing here leaves the stored settings alone.
  const json token = record.value("token", json(""));
  record.erase("token");
  record.erase("device_secret");
  record["has_token"] = token.is_string() && !token.get<std::string>().empty();
  return record;
}

// What the page typed: its value, or the stored one for an absent key.
json given(const json& payload, const json& current, const char* key) {
  // A key that is present wins even when its value is null or empty: sending an empty store_name
  // clears the name, leaving the key out keeps it. A payload that is no object changes nothing,
  // and a key missing on both sides gives null.
  if (payload.is_object() && payload.contains(key)) return payload[key];
  return current.value(key, json());
}

std::string url_of(const json& value) {
  std::string url = utils::strip(text_or_empty(value));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Unlike given(), an empty or null token falls back to the stored one. The page does not get the
// token back from settings_view, so a blank field has to mean "unchanged"; it follows that a blank
// field cannot clear a stored token.
std::string token_of(const json& payload, const json& current) {
  const json typed = payload.is_object() ? payload.value("token", json()) : json();
  const std::string token = text_or_empty(typed);
  return token.empty() ? text_or_empty(current.value("token", json(""))) : token;
}

// An empty mode, as in a record that has none yet, means the account credential. Any other text
// passes through as it is, and save_hub_settings refuses what it does not know.
std::string token_mode_of(const json& value) {
  const std::string mode = text_or_empty(value);
  return mode.empty() ? ACCOUNT_MODE : mode;
}

}  // namespace

// Holds an answer when the synchroniser is absent, as after a failed try_init_hub_service, and
// nothing when the caller may go on. Callers return the held answer at once, before they
// dereference hub_sync_service_.
std::optional<json> AppApi::hub_locked() const {
  if (!hub_sync_service_) return json{{"ok", false}, {"reason", "service_unavailable"}};
  return std::nullopt;
}

// The refusals all come before the write, so a refused save leaves both the record and the
// synchroniser as they were. An answer with ok true says that the settings are stored; whether the
// registration worked stands apart under "register" and can be a failure beside that ok.
json AppApi::save_hub_settings(const json& payload) {
  if (auto locked = hub_locked()) return *locked;
  // Taken before the write: it fills in the keys the page left out, and later tells whether role
  // or store code changed.
  const json current = secure_config_->get_hub_settings();
  std::string role = text_or_empty(given(payload, current, "role"));
  // No role at all means "off", and case does not matter: "Store" is checked and stored as
  // "store".
  role = role.empty() ? "off" : utils::lower(role);
  if (role != "off" && role != "store" && role != "manager") {
    return {{"ok", false}, {"reason", "invalid_role"}};
  }
  const std::string url = url_of(given(payload, current, "url"));
  const std::string mode = token_mode_of(given(payload, current, "token_mode"));
  if (mode != ACCOUNT_MODE && mode != "custom") {
    return {{"ok", false}, {"reason", "invalid_token_mode"}};
  }
  const std::string token = token_of(payload, current);
  const std::string code =
      utils::normalise_store_code(text_or_empty(given(payload, current, "store_code")));
  // The claim code of a manager's hand-over, which this registration brings.
  const std::string claim =
      text_or_empty(payload.is_object() ? payload.value("claim_code", json()) : json());
  const std::string name = utils::strip(text_or_empty(given(payload, current, "store_name")));
  const bool enabled = role != "off";
  // URL, token and store code are checked only when the hub is being turned on, so that leaving it
  // works with incomplete settings. Role and token mode are checked in both cases.
  if (enabled) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return {{"ok", false}, {"reason", "invalid_url"}};
    }
    // Counted in characters, not bytes, and on the merged token, so a blank field passes when the
    // stored token is long enough.
    if (mode == "custom" && utils::char_count(token) < 8) {
      return {{"ok", false}, {"reason", "invalid_token"}};
    }
    // A manager may go without a store code, but one that is given must be valid. A store's code
    // is checked even when empty.
    if ((role == "store" || !code.empty()) && !utils::valid_store_code(code)) {
      return {{"ok", false}, {"reason", "invalid_store_code"}};
    }
  }
  // Decides whether all the local rows must be queued. It has to be asked before register_now,
  // because registered() is meant here as the state before this save. Changing only the URL or the
  // name of an enabled, registered installation gives false; changing its code from A1 to B2 gives
  // true. The stored code is normalised too, so another spelling of the same code is no change.
  const bool first_enrolment =
      !utils::truthy(current.value("enabled", json())) || !hub_sync_service_->registered() ||
      text_or_empty(current.value("role", json())) != role ||
      utils::normalise_store_code(text_or_empty(current.value("store_code", json()))) != code;
  // Edits the record in place instead of replacing it, so that keys not set here, such as
  // device_secret and the stores roster, are kept. The last error is emptied because it belongs to
  // the former settings.
  const bool stored = secure_config_->update_hub_settings([&](json& record) {
    record["enabled"] = enabled;
    record["url"] = url;
    record["token_mode"] = mode;
    record["token"] = token;
    record["role"] = role;
    record["store_code"] = code;
    record["store_name"] = name;
    record["last_error"] = "";
  });
  // Thrown before the synchroniser is touched, so it is not restarted or disabled for settings
  // that were not stored.
  if (!stored) throw std::runtime_error("the hub settings could not be saved");
  json answer = {{"ok", true}, {"settings", settings_view(secure_config_->get_hub_settings())}};
  if (!enabled) {
    // Turning the role off ends as disable_hub does with purge false, and the answer then has no
    // "register" key.
    hub_sync_service_->disable(false);
    return answer;
  }
  hub_sync_service_->restart();
  // Only a JSON true counts; 1 or "true" does not ask for a replacement.
  const bool replace = payload.is_object() && payload.value("replace", json(false)) == true;
  // The shutdown ends the registration's request too.
  const json registered = hub_sync_service_->register_now(replace, claim, stopping_.get_token());
  answer["register"] = registered;
  // Rows are queued only once the hub has accepted the registration, and the wake comes after the
  // queueing so that there is work to find. After a failed registration a later save still counts
  // as a first enrolment while registered() answers false.
  if (registered.value("ok", false) && first_enrolment) {
    answer["enqueued"] = storage_service_->enqueue_all_local_rows(code);
    hub_sync_service_->wake();
  }
  return answer;
}

// Joins two sources: the roster kept in the settings, then the codes found in the local store that
// the roster lacks. With A1 and B2 in the roster and B2 and C3 stored locally, the answer lists
// A1, B2 and C3, the last with its other fields blank. With the role off, the roster is left out.
json AppApi::get_hub_stores() const {
  const json record = secure_config_->get_hub_settings();
  json stores = json::array();
  if (hub_role() != "off") {
    const json roster = record.value("stores", json::array());
    if (roster.is_array()) stores = roster;
  }
  std::vector<std::string> known;
  for (const json& entry : stores) {
    if (entry.is_object()) known.push_back(text_or_empty(entry.value("code", json(""))));
  }
  std::vector<std::string> codes;
  // A failed read leaves the list of codes empty, and the roster is still answered.
  try {
    codes = storage_service_->list_store_ids();
  } catch (const std::exception& e) {
    logger()->warn("get_hub_stores: store codes unreadable: {}", e.what());
  }
  for (const std::string& code : codes) {
    if (std::find(known.begin(), known.end(), code) != known.end()) continue;
    stores.push_back(
        {{"code", code}, {"name", ""}, {"role", ""}, {"device_id", ""}, {"last_seen", ""}});
  }
  return {{"ok", true}, {"stores", stores}, {"role", hub_role()}, {"own_code", hub_store_code()}};
}

void AppApi::register_hub_settings_methods() {
  methods_.add({.name = "get_hub_settings"}, [this](const Args&) -> json {
    // The settings must be readable without a synchroniser, so its status is then an empty object
    // and not a refusal.
    const json status = hub_sync_service_ ? hub_sync_service_->get_status() : json::object();
    return {{"ok", true},
            {"settings", settings_view(secure_config_->get_hub_settings())},
            {"status", status}};
  });
  methods_.add({.name = "save_hub_settings"},
               [this](const Args& args) { return save_hub_settings(args[0]); });
  methods_.add({.name = "test_hub_connection", .failure_reason = "exception"},
               [this](const Args& args) -> json {
                 if (auto locked = hub_locked()) return *locked;
                 // Probes the values as a save would merge them, with the stored token standing in
                 // for a blank one, but writes nothing.
                 const json current = secure_config_->get_hub_settings();
                 const json& payload = args[0];
                 return hub_sync_service_->test_connection(
                     url_of(given(payload, current, "url")),
                     token_mode_of(given(payload, current, "token_mode")),
                     token_of(payload, current), stopping_.get_token());
               });
  methods_.add({.name = "hub_sync_now", .failure_reason = "exception"},
               [this](const Args&) -> json {
                 if (auto locked = hub_locked()) return *locked;
                 // The shutdown ends the cycle at its next step.
                 return hub_sync_service_->sync_now(stopping_.get_token());
               });
  methods_.add({.name = "get_hub_status"}, [this](const Args&) -> json {
    if (auto locked = hub_locked()) return *locked;
    json answer = {{"ok", true}};
    // The status is laid over the answer, so a key it shares with the answer takes the status's
    // value.
    answer.update(hub_sync_service_->get_status());
    return answer;
  });
  methods_.add({.name = "get_hub_devices", .failure_reason = "exception"},
               [this](const Args& args) -> json {
                 if (auto locked = hub_locked()) return *locked;
                 return hub_sync_service_->get_devices(
                     args[0].get<int64_t>(), args[1].get<int64_t>(), stopping_.get_token());
               });
  methods_.add({.name = "hand_over_hub_store", .failure_reason = "exception"},
               [this](const Args& args) -> json {
                 if (auto locked = hub_locked()) return *locked;
                 return hub_sync_service_->hand_over(text_or_empty(args[0]), text_or_empty(args[1]),
                                                     text_or_empty(args[2]), text_or_empty(args[3]),
                                                     stopping_.get_token());
               });
  methods_.add(
      {.name = "get_hub_stores", .failure_keys = keep_on_failure({{"stores", json::array()}})},
      [this](const Args&) { return get_hub_stores(); });
  methods_.add({.name = "disable_hub", .failure_reason = "exception"},
               [this](const Args& args) -> json {
                 if (auto locked = hub_locked()) return *locked;
                 return hub_sync_service_->disable(utils::truthy(args[0]));
               });
}

}  // namespace qv::api
