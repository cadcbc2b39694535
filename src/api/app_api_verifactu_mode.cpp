// The VERI*FACTU mode as the settings page reads it, the one-shot move of a test installation
// without any certificate to the local mode, and the country an issuer's records follow.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/issuer_resolution.h"
#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

constexpr const char* MIGRATED_KEY = "v650_local_default_done";

}  // namespace

std::string AppApi::saved_mode() const {
  return utils::to_str(secure_config_->get("verifactu_mode", config::LOCAL));
}

std::string AppApi::migrate_local_default(std::optional<std::string> saved) {
  std::string mode = saved ? *saved : saved_mode();
  if (utils::truthy(secure_config_->get(MIGRATED_KEY, false))) return mode;
  try {
    if (mode == "preproduction" && !any_certificate_configured()) {
      mode = config::LOCAL;
      secure_config_->set("verifactu_mode", mode);
      sync_background_to_mode(mode);
    }
    secure_config_->set(MIGRATED_KEY, true);
  } catch (const std::exception& e) {
    logger()->error("v6.5.0 local-default migration failed: {}", e.what());
  }
  return mode;
}

std::string AppApi::issuer_country(const std::string& nif, const json& given) const {
  return api::issuer_country(*storage_service_, nif, given);
}

json AppApi::get_verifactu_mode() {
  try {
    return read_verifactu_mode();
  } catch (const std::exception& e) {
    logger()->error("get_verifactu_mode failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::read_verifactu_mode() {
  std::string mode = saved_mode();
  if (mode == "disabled") {
    mode = config::LOCAL;
    try {
      secure_config_->set("verifactu_mode", mode);
    } catch (const std::exception&) {
      // The legacy value is read as the local mode either way.
    }
  }
  mode = migrate_local_default(mode);

  const std::string nif = active_issuer_nif();
  bool committed = false;
  if (!nif.empty()) {
    try {
      committed =
          storage_service_->get_issuer_commitment(nif).value("commitment", json()) == "production";
    } catch (const std::exception&) {
      committed = false;
    }
  }
  const bool foreign = !nif.empty() && !config::is_spanish_country(issuer_country(nif));
  return {{"ok", true},
          {"mode", mode},
          {"active_issuer_nif", nif},
          {"active_issuer_committed", committed},
          {"local_hide_qr", utils::truthy(secure_config_->get("local_hide_qr", true))},
          {"issuer_foreign", foreign},
          {"sif_mandatory_from", utils::format_iso_date(config::SIF_MANDATORY_FROM)}};
}

void AppApi::register_verifactu_mode_methods() {
  methods_.add({.name = "get_verifactu_mode"},
               [this](const Args&) { return get_verifactu_mode(); });
}

}  // namespace qv::api
