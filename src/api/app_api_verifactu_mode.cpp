// The VERI*FACTU mode as the settings page reads and changes it, the production commitment that
// binds the active issuer, the one-shot move of a test installation without any certificate to
// the local mode, and the country an issuer's records follow.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/issuer_resolution.h"
#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/record_rules.h"
#include "services/store/records_mode.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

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
      write_mode(mode, json::object());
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

  const std::string nif = active_issuer_nif_or_none();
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

json AppApi::set_local_hide_qr(const json& hide) {
  const bool value = utils::truthy(hide);
  const bool written = secure_config_->set("local_hide_qr", value);
  json answer = {{"ok", written}, {"local_hide_qr", value}};
  if (!written) answer["reason"] = "save_failed";
  return answer;
}

// The mode recorded as the one the store's records are in from now on and written to the
// settings as one act, then the queue in step with it; when either cannot be written neither
// changes, and the answer says so.
json AppApi::write_mode(const std::string& mode, json answer) {
  try {
    services::record_mode_change(
        *storage_service_, mode,
        [this](const std::string& written) {
          return secure_config_->set("verifactu_mode", written);
        },
        saved_mode());
  } catch (const std::exception& e) {
    logger()->error("The mode could not be changed to {}: {}", mode, e.what());
    answer["ok"] = false;
    answer["reason"] = "save_failed";
    return answer;
  }
  sync_background_to_mode(mode);
  return answer;
}

json AppApi::set_verifactu_mode(const json& mode_arg) {
  const std::string mode = mode_arg.is_null() ? "" : utils::strip(utils::to_str(mode_arg));
  if (std::find(config::MODES.begin(), config::MODES.end(), mode) == config::MODES.end()) {
    return {{"ok", false}, {"reason", "invalid_mode"}};
  }
  // As an issuer established in Spain reads it, the legacy "disabled" as the local mode.
  const std::string saved = models::effective_mode(nullptr, saved_mode());
  // A change starts from the mode the store's records are in: a settings file copied in from
  // another store changes nothing by itself, and choosing the records' mode again puts the file
  // back in step with them.
  std::optional<std::string> held;
  try {
    held = services::records_mode(*storage_service_);
  } catch (const std::exception& e) {
    logger()->error("The mode of the store's records cannot be read: {}", e.what());
  }
  const std::string current = held.value_or(saved);
  if (mode == current) {
    if (mode == saved) return {{"ok", true}, {"mode", mode}, {"unchanged", true}};
    return write_mode(mode, {{"ok", true}, {"mode", mode}});
  }

  const std::string nif = active_issuer_nif_or_none();
  if (mode == "production") {
    return {{"ok", false},
            {"reason", "requires_commitment_confirmation"},
            {"confirmation_payload",
             {{"active_issuer_nif", nif}, {"current_mode", current}, {"target_mode", mode}}}};
  }
  if (current == "production" && !nif.empty()) {
    json commitment;
    try {
      commitment = storage_service_->get_issuer_commitment(nif);
    } catch (const std::exception& e) {
      logger()->error("get_issuer_commitment failed: {}", e.what());
    }
    const json until =
        commitment.is_object() ? commitment.value("commitment_until", json()) : json();
    if (until.is_string() && !until.get_ref<const std::string&>().empty()) {
      const auto last_day = utils::parse_iso_date(until.get_ref<const std::string&>());
      if (last_day && *last_day >= utils::date_of(utils::now_utc_datetime())) {
        return {{"ok", false}, {"reason", "commitment_active"}, {"commitment_until", until}};
      }
    }
    try {
      if (commitment.is_object() && commitment.value("commitment", json()) == "production") {
        storage_service_->log_verifactu_lifecycle(nif, "ended", "user reverted from production");
      }
      storage_service_->clear_issuer_commitment(nif);
    } catch (const std::exception& e) {
      logger()->error("clear_issuer_commitment failed: {}", e.what());
    }
  }
  return write_mode(mode, {{"ok", true}, {"mode", mode}});
}

json AppApi::confirm_verifactu_production_commitment() {
  const std::string nif = active_issuer_nif_or_none();
  if (!nif.empty()) {
    try {
      storage_service_->set_issuer_commitment(nif, "production", nullptr);
    } catch (const std::exception& e) {
      logger()->error("set_issuer_commitment failed: {}", e.what());
      return {{"ok", false}, {"error", "commitment_write_failed"}};
    }
  }
  json answer = {{"ok", true}, {"mode", "production"}};
  if (nif.empty()) {
    answer["reason"] = "no_active_issuer";
  } else {
    answer["committed_nif"] = nif;
  }
  return write_mode("production", std::move(answer));
}

void AppApi::register_verifactu_mode_methods() {
  methods_.add({.name = "get_verifactu_mode"},
               [this](const Args&) { return get_verifactu_mode(); });
  methods_.add({.name = "set_local_hide_qr"},
               [this](const Args& args) { return set_local_hide_qr(args[0]); });
  methods_.add({.name = "set_verifactu_mode"},
               [this](const Args& args) { return set_verifactu_mode(args[0]); });
  methods_.add({.name = "confirm_verifactu_production_commitment"},
               [this](const Args&) { return confirm_verifactu_production_commitment(); });
}

}  // namespace qv::api
