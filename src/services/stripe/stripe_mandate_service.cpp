#include "services/stripe/stripe_mandate_service.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "services/stripe/stripe_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

std::string mandate_nif(const json& value) {
  if (value.is_null()) return "";
  return utils::upper(
      utils::strip(value.is_string() ? value.get<std::string>() : utils::to_str(value)));
}

std::string stripe_object_id(const json& value) {
  if (value.is_object()) {
    const json id = value.value("id", json());
    return id.is_string() ? id.get<std::string>() : "";
  }
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? "" : utils::to_str(value);
}

StripeMandateService::StripeMandateService(std::shared_ptr<StorageService> storage,
                                           KeyProvider key_provider)
    : storage_(std::move(storage)), store_(*storage_), key_for_(std::move(key_provider)) {}

std::string StripeMandateService::key(const std::string& issuer_nif) const {
  try {
    return key_for_ ? utils::strip(key_for_(issuer_nif)) : "";
  } catch (const std::exception& e) {
    utils::get_logger("services.stripe_mandate_service")
        ->error("stripe mandates: key lookup failed: {}", e.what());
    return "";
  }
}

std::optional<json> StripeMandateService::active_for(const std::string& issuer_nif,
                                                     const std::string& customer_nif) const {
  const std::string issuer = mandate_nif(issuer_nif);
  const std::string api_key = key(issuer);
  if (api_key.empty()) return std::nullopt;
  return store_.find(issuer, mandate_nif(customer_nif), !stripe_service::is_test_key(api_key),
                     std::string(STRIPE_MANDATE_ACTIVE));
}

}  // namespace qv::services
