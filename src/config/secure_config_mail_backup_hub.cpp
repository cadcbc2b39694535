// Mail account, backup preferences and password, the visible PDF signature switch and the hub
// settings of the settings store.
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "utils/pyconv.h"

namespace qv::config {
namespace {

// Reads and changes settings that each live under one key of the store. A stored mail or backup
// object comes back exactly as it is, so its readers must allow for missing members. The hub group
// is instead completed from HUB_DEFAULTS on reading and cut down to those members on storing. The
// update methods give the callback an editable copy inside update and then store what it left
// there, even when it changed nothing.
const std::string SMTP_KEY = "smtp";
const std::string BACKUP_SETTINGS_KEY = "backup_settings";
const std::string BACKUP_PASSWORD_KEY = "backup_password";
const std::string PDF_VISUAL_SIGNATURE_KEY = "pdf_visual_signature";
const std::string HUB_SETTINGS_KEY = "hub_settings";

const json& smtp_defaults() {
  static const json defaults = {
      {"host", ""},      {"port", 587},      {"user", ""},      {"password", ""},
      {"use_tls", true}, {"from_email", ""}, {"from_name", ""}, {"disabled", false},
  };
  return defaults;
}

const json& backup_defaults() {
  static const json defaults = {
      {"enabled", true},
      {"idle_minutes", 30},
      {"upload_to_cloud", true},
      {"last_backup", nullptr},
  };
  return defaults;
}

// The stored group as stored; the defaults when none is stored. A group edited by hand into
// something other than an object also reads as the defaults, so readers can index it.
json stored_or_defaults(const json& stored, const json& defaults) {
  // There is no merging: a stored mail group holding only "host" comes back without a "port", not
  // with 587.
  return stored.is_object() ? stored : defaults;
}

json hub_from(const json& stored) {
  json settings = HUB_DEFAULTS;
  if (stored.is_object()) {
    // Members unknown to HUB_DEFAULTS are kept on reading, and a member stored as null replaces
    // its default.
    for (const auto& [name, value] : stored.items()) settings[name] = value;
  }
  return settings;
}

// A member missing from `settings` is stored as its default, not as its previous value. Passing
// only "url" therefore empties "token", "device_id" and "device_secret"; a partial change belongs
// in update_hub_settings, which starts from the stored values.
json hub_for_storage(const json& settings) {
  const json given = settings.is_object() ? settings : json::object();
  json stored = json::object();
  for (const auto& [name, fallback] : HUB_DEFAULTS.items()) {
    auto it = given.find(name);
    stored[name] = it != given.end() ? *it : fallback;
  }
  return stored;
}

}  // namespace

// The eleven members of the hub group, then the installation's device id, which the hub sync
// service generates once and keeps here, and the secret the hub handed that device.
const json HUB_DEFAULTS = {
    {"enabled", false},
    {"url", std::string(HUB_CLOUD_URL)},
    {"token_mode", "cloud_account"},
    {"token", ""},
    {"role", "off"},
    {"store_code", ""},
    {"store_name", ""},
    {"last_push_at", ""},
    {"last_pull_at", ""},
    {"last_error", ""},
    {"stores", json::array()},
    {"device_id", ""},
    {"device_secret", ""},
};

json SecureConfig::get_smtp_config() const {
  return stored_or_defaults(get(SMTP_KEY), smtp_defaults());
}

bool SecureConfig::set_smtp_config(const json& config) { return set(SMTP_KEY, config); }

bool SecureConfig::update_smtp_config(const std::function<void(json&)>& change) {
  return update(SMTP_KEY, [&](const json& stored) {
    // With nothing stored yet the callback starts from the defaults, so its first change stores
    // the complete group.
    json config = stored_or_defaults(stored, smtp_defaults());
    change(config);
    return std::optional<json>(std::move(config));
  });
}

bool SecureConfig::is_smtp_configured() const {
  json config = get_smtp_config();
  // Only these three decide: the port and the "disabled" switch are not consulted, so a disabled
  // account can still count as configured.
  for (const char* member : {"host", "user", "password"}) {
    auto it = config.find(member);
    if (it == config.end() || !utils::truthy(*it)) return false;
  }
  return true;
}

json SecureConfig::get_backup_settings() const {
  return stored_or_defaults(get(BACKUP_SETTINGS_KEY), backup_defaults());
}

bool SecureConfig::set_backup_settings(const json& settings) {
  return set(BACKUP_SETTINGS_KEY, settings);
}

// The callback edits the group as stored at that moment, so stamping "last_backup" keeps
// preferences saved just before. On an empty store the same stamp also writes the other three
// defaults.
bool SecureConfig::update_backup_settings(const std::function<void(json&)>& change) {
  return update(BACKUP_SETTINGS_KEY, [&](const json& stored) {
    json settings = stored_or_defaults(stored, backup_defaults());
    change(settings);
    return std::optional<json>(std::move(settings));
  });
}

std::string SecureConfig::get_backup_password() const {
  json password = get(BACKUP_PASSWORD_KEY, "");
  // A password stored as null or as another type reads as empty, which makes is_backup_configured
  // answer false.
  return password.is_string() ? password.get<std::string>() : std::string();
}

bool SecureConfig::set_backup_password(const std::string& password) {
  return set(BACKUP_PASSWORD_KEY, password);
}

// Depends on the password alone; the "enabled" preference plays no part.
bool SecureConfig::is_backup_configured() const { return !get_backup_password().empty(); }

bool SecureConfig::get_pdf_visual_signature() const {
  return utils::truthy(get(PDF_VISUAL_SIGNATURE_KEY, false));
}

bool SecureConfig::set_pdf_visual_signature(const json& enabled) {
  // Coerced before storing, so the file holds a real boolean whatever type the caller passed.
  return set(PDF_VISUAL_SIGNATURE_KEY, utils::truthy(enabled));
}

json SecureConfig::get_hub_settings() const { return hub_from(get(HUB_SETTINGS_KEY)); }

bool SecureConfig::set_hub_settings(const json& settings) {
  return set(HUB_SETTINGS_KEY, hub_for_storage(settings));
}

bool SecureConfig::update_hub_settings(const std::function<void(json&)>& change) {
  return update(HUB_SETTINGS_KEY, [&](const json& stored) {
    json settings = hub_from(stored);
    change(settings);
    // Filtering after the callback drops members it added outside HUB_DEFAULTS, and a member it
    // erased returns to its default.
    return std::optional<json>(hub_for_storage(settings));
  });
}

}  // namespace qv::config
