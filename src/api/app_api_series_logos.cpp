// The logo of each invoice series: an entry per active issuer and series in the settings, else
// the default logo.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::string logo_key(const std::string& issuer_nif, const std::string& series) {
  return config::SecureConfig::normalise_cert_nif(issuer_nif) + "|" + utils::strip(series);
}

}  // namespace

std::string AppApi::series_logo_key(const std::string& series) const {
  return logo_key(active_issuer_nif(), series);
}

std::string AppApi::logo_for_series(const std::string& series) const {
  return logo_for_series_of(active_issuer_nif(), series);
}

std::string AppApi::logo_for_series_of(const std::string& issuer_nif,
                                       const std::string& series) const {
  if (!utils::strip(series).empty()) {
    json logos = secure_config_->get(std::string(SERIES_LOGOS_KEY), json::object());
    if (!logos.is_object()) logos = json::object();
    if (auto entry = logos.find(logo_key(issuer_nif, series)); entry != logos.end()) {
      return utils::truthy(*entry) ? utils::to_str(*entry) : "";
    }
  }
  const json fallback = secure_config_->get("last_logo_path", json());
  return utils::truthy(fallback) ? utils::to_str(fallback) : "";
}

}  // namespace qv::api
