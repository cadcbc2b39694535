#include "config/verifactu_mode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "config/secure_config.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::config {
namespace {

auto log() { return utils::get_logger("config.verifactu_mode"); }

std::string key_of(std::string_view nif) { return utils::upper(utils::strip(nif)); }

// The text of a loose value: texts as they are, other set values in their text form, unset
// values (null, "", 0, false) as "".
std::string text_of(const json& value) {
  if (!utils::truthy(value)) return {};
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

const json* member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string member_text(const json& object, const char* name) {
  const json* value = member(object, name);
  return value ? text_of(*value) : std::string();
}

// The saved profile when its nif in upper case is `key`; none otherwise or when it cannot be
// read.
std::optional<json> matching_profile(const std::string& key) {
  try {
    json profile = SecureConfig().get("issuer_profile", json::object());
    if (!utils::truthy(profile)) return std::nullopt;
    if (!profile.is_object()) {
      log()->warn("The saved issuer profile is not an object; ignoring it");
      return std::nullopt;
    }
    const json* nif = member(profile, "nif");
    if (nif && !nif->is_string() && utils::truthy(*nif)) return std::nullopt;
    if (utils::upper(member_text(profile, "nif")) != key) return std::nullopt;
    return profile;
  } catch (const std::exception& e) {
    log()->warn("Could not read the saved issuer profile: {}", e.what());
  }
  return std::nullopt;
}

// The issuers row for `key`, or none when there is no store, no row, or the store fails.
std::optional<json> issuer_row(const std::string& key, IssuerDirectory* storage) {
  if (storage == nullptr) return std::nullopt;
  try {
    std::optional<json> row = storage->get_issuer(key);
    if (row && row->is_object()) return row;
  } catch (const std::exception& e) {
    log()->warn("Could not look up issuer {}: {}", key, e.what());
  }
  return std::nullopt;
}

}  // namespace

bool is_spanish_country(std::string_view code) {
  const std::string form = utils::upper(utils::strip(code));
  return form.empty() || form == "ES" || form == "ESP";
}

std::string stored_issuer_country(std::string_view nif, IssuerDirectory* storage) {
  const std::string key = key_of(nif);
  if (key.empty()) return {};
  if (const auto profile = matching_profile(key)) {
    const std::string country = member_text(*profile, "country_code");
    if (!country.empty()) return utils::upper(country);
  }
  if (const auto row = issuer_row(key, storage)) {
    const std::string country = member_text(*row, "country_code");
    if (!country.empty()) return utils::upper(country);
  }
  return {};
}

json stored_issuer(std::string_view nif, IssuerDirectory* storage) {
  const std::string key = key_of(nif);
  if (key.empty()) return json::object();
  if (auto profile = matching_profile(key)) return std::move(*profile);
  if (auto row = issuer_row(key, storage)) return std::move(*row);
  return json::object();
}

}  // namespace qv::config
