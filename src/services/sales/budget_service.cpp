#include "services/sales/budget_service.h"

#include <nlohmann/json.hpp>

#include "config/tax_profiles.h"
#include "config/verifactu_mode.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/store/storage_issuer_directory.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

std::string text_of(const json& issuer, const char* key) {
  const json value = issuer.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

// The caller's non-empty values over the current issuer's, when the caller names no tax ID.
json resolved_issuer(const json& issuer_data) {
  json given = json::object();
  if (issuer_data.is_object()) {
    for (const auto& [key, value] : issuer_data.items()) {
      if (utils::truthy(value)) given[key] = value;
    }
  }
  if (given.contains("nif")) return given;
  json current = get_current_issuer_provider().get_profile();
  if (!current.is_object()) current = json::object();
  current.update(given);
  return current;
}

}  // namespace

std::string customer_country_for(const StorageService& storage, const json& issuer_data,
                                 std::string_view customer_country) {
  try {
    const json issuer = resolved_issuer(issuer_data);
    StorageIssuerDirectory directory(storage);
    std::string country = config::stored_issuer_country(text_of(issuer, "nif"), &directory);
    if (country.empty()) country = text_of(issuer, "country_code");
    return config::customer_id_country(country, customer_country);
  } catch (const std::exception& e) {
    logger()->debug("customer country lookup failed: {}", e.what());
    return "ESP";
  }
}

}  // namespace qv::services
