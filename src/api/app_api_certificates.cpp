// The AEAT settings tab: picking a certificate file, the global and the per-issuer certificate
// slots (a per-issuer one is opened and matched to its issuer before it is stored), the test of
// a certificate against the AEAT's test endpoint, and the visible-signature switch. Passwords
// are stored, never answered or logged.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_aeat_client.h"
#include "services/signing/certificate_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/network.h"
#include "utils/pkcs12.h"
#include "utils/safe_paths.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Certificate paths and passwords arrive from the page, are checked here, and go to the secure
// settings that hold one global slot and one slot per issuer NIF. A path is accepted only if it
// was picked in a dialog or already sits in a slot, so the page cannot name arbitrary files. After
// a change the background queue, which keeps its own certificate data, is updated or told to
// forget it; trouble there is logged and does not alter the answer. The test member changes no
// settings: it opens the certificate locally, then calls the AEAT.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

json save_failed() { return {{"ok", false}, {"reason", "save_failed"}}; }
json not_allowed() { return {{"ok", false}, {"reason", "not_allowed"}}; }

// Whether `path` is the global certificate or an issuer's, as the slots hold them now: such a
// path came from a dialog once and may be used again without one.
bool held_by_a_slot(const config::SecureConfig& settings, const std::string& path) {
  // With the root as its boundary, resolve_inside serves to bring both paths to one comparable
  // form, not to confine them to a folder.
  const fs::path root("/");
  const std::optional<fs::path> wanted = utils::resolve_inside(path, root);
  // Needed before the comparison: two empty optionals are equal, so an unresolvable path would
  // otherwise match any held path that cannot be resolved either.
  if (!wanted) return false;
  const auto same = [&](const std::string& held) {
    // An empty slot is skipped, so it can never vouch for a path.
    return !held.empty() && utils::resolve_inside(held, root) == wanted;
  };
  if (same(settings.get_certificate_path())) return true;
  const json slots = settings.list_issuer_certificates();
  // Iterating the object visits its values, the paths, not the NIFs; a value that is not text is
  // passed over.
  return std::any_of(slots.begin(), slots.end(), [&](const json& held) {
    return held.is_string() && same(held.get<std::string>());
  });
}

}  // namespace

// Called after an issuer slot is written or deleted. No running queue means nothing to do, and an
// exception is swallowed after logging because the settings change has already been attempted.
void AppApi::invalidate_queue_certificates() const {
  try {
    if (services::BackgroundService* queue = background_service()) queue->invalidate_cert_cache();
  } catch (const std::exception& e) {
    logger()->error("could not refresh queue certificate cache: {}", e.what());
  }
}

json AppApi::pick_certificate_file() const {
  std::shared_ptr<BrowserWindow> window = main_window();
  // The dialog needs a window to belong to. Closing it without a choice is answered as "cancelled"
  // with no reason, which lets the page tell it from an error.
  if (!window) return {{"ok", false}, {"reason", "no_window"}};
  std::optional<std::string> chosen =
      pick_file(*window, {{"PKCS12 files (*.p12;*.pfx)", "*.p12;*.pfx"}});
  if (!chosen) return {{"ok", false}, {"cancelled", true}};
  return {{"ok", true}, {"path", *chosen}};
}

// Stores the global certificate. An empty path skips the file checks and is stored as it is. The
// password is not tried against the file here; that is what test_certificate does.
json AppApi::save_certificate_config(const json& path_arg, const json& password_arg) {
  const std::string path = utils::strip(text_or_empty(path_arg));
  const std::string password = text_or_empty(password_arg);
  if (!path.empty() && !was_picked(path) && !held_by_a_slot(*secure_config_, path)) {
    return not_allowed();
  }
  if (!path.empty()) {
    // Read as every certificate member reads one, so a device, a FIFO or a huge file is refused
    // now rather than named as the configured certificate.
    try {
      utils::read_certificate_file(path);
    } catch (const std::exception& e) {
      // Existence is looked at only after the read has failed, to choose between the two reasons;
      // the read itself decides whether the file is accepted.
      if (!exists_on_disk(path)) return {{"ok", false}, {"reason", "file_not_found"}};
      return {{"ok", false}, {"reason", "cert_unreadable"}, {"error", e.what()}};
    }
  }
  // Both setters run before either result is looked at, so a failed write of the path does not
  // keep the password from being set.
  const bool path_saved = secure_config_->set_certificate_path(path);
  const bool password_saved = secure_config_->set_certificate_password(password);
  // The store holds both for this session even when its file was not written; the queue
  // follows the store.
  if (!path.empty() && !password.empty()) {
    try {
      if (services::BackgroundService* queue = background_service()) {
        queue->update_certificate(path, password);
      }
    } catch (const std::exception& e) {
      logger()->error("background_service.update_certificate failed: {}", e.what());
    }
  }
  // Reported only now, after the queue has been updated, so a failed write does not leave the
  // running session on the old certificate.
  if (!path_saved || !password_saved) return save_failed();
  return {{"ok", true}};
}

// Lists every stored issuer, with or without a certificate. No password is part of a row, and a
// failure still answers an empty "rows".
json AppApi::get_issuer_certificates() const {
  try {
    const json slots = secure_config_->list_issuer_certificates();
    json rows = json::array();
    for (const json& issuer : storage_service_->get_all_issuers()) {
      // The slots are keyed by the normalised NIF, so the issuer's NIF must go through the same
      // function or its slot would not be found.
      const std::string nif =
          config::SecureConfig::normalise_cert_nif(text_or_empty(issuer.value("nif", json())));
      const std::string path = text_or_empty(slots.value(nif, json()));
      rows.push_back({{"nif", nif},
                      {"name", text_or_empty(issuer.value("name", json()))},
                      {"cert_path_display", path},
                      {"has_cert", exists_on_disk(path)}});
    }
    return {{"ok", true}, {"rows", std::move(rows)}};
  } catch (const std::exception& e) {
    logger()->error("get_issuer_certificates failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}, {"rows", json::array()}};
  }
}

// Opens the certificate and matches it to the issuer before anything is stored, so a refused one
// leaves the current slot untouched. An empty path skips those checks and goes to the settings as
// it is.
json AppApi::save_issuer_certificate(const json& nif_arg, const json& path_arg,
                                     const json& password_arg) {
  const std::string nif = utils::strip(text_or_empty(nif_arg));
  const std::string path = utils::strip(text_or_empty(path_arg));
  const std::string password = text_or_empty(password_arg);
  if (nif.empty()) return {{"ok", false}, {"reason", "nif_required"}};
  if (!path.empty()) {
    if (!was_picked(path) && !held_by_a_slot(*secure_config_, path)) return not_allowed();
    // The certificate is opened with the password just below, so it must come with the path on
    // every save, even for a file already held.
    if (password.empty()) return {{"ok", false}, {"reason", "password_required"}};
    if (!exists_on_disk(path)) return {{"ok", false}, {"reason", "file_not_found"}};
    services::CertificateInfo info;
    try {
      info = services::CertificateService().load_certificate(path, password);
    } catch (const std::exception& e) {
      return {{"ok", false}, {"reason", "cert_unreadable"}, {"error", e.what()}};
    }
    // The NIF is normalised for the match, so spacing or case in what was typed does not decide
    // the result by itself.
    const services::IssuerMatch match =
        info.matches_issuer(config::SecureConfig::normalise_cert_nif(nif));
    if (!match.ok) return {{"ok", false}, {"reason", "cert_mismatch"}, {"detail", match.reason}};
  }
  const bool saved = secure_config_->set_issuer_certificate(nif, path, password);
  // A re-uploaded file usually keeps its path: the queue's facts about it are stale either way.
  invalidate_queue_certificates();
  if (!saved) return save_failed();
  return {{"ok", true}};
}

json AppApi::delete_issuer_certificate(const json& nif_arg) {
  const std::string nif = text_or_empty(nif_arg);
  // Read before the deletion, since afterwards it could not be known. Removing a slot that never
  // existed is a success with "removed" false; failing to remove one that did is save_failed.
  const bool had_slot = secure_config_->list_issuer_certificates().contains(
      config::SecureConfig::normalise_cert_nif(nif));
  const bool removed = secure_config_->delete_issuer_certificate(nif);
  invalidate_queue_certificates();
  if (had_slot && !removed) return save_failed();
  return {{"ok", true}, {"removed", removed}};
}

// Goes from cheap to costly: arguments, permission for the path, the file, the password, the
// connection and last the AEAT call. A wrong password is thus reported even when offline.
json AppApi::test_certificate(const json& path_arg, const json& password_arg) const {
  const std::string path = utils::strip(text_or_empty(path_arg));
  const std::string password = text_or_empty(password_arg);
  if (path.empty()) return {{"ok", false}, {"reason", "no_cert"}};
  if (password.empty()) return {{"ok", false}, {"reason", "no_password"}};
  if (!was_picked(path) && !held_by_a_slot(*secure_config_, path)) return not_allowed();
  if (!exists_on_disk(path)) return {{"ok", false}, {"reason", "file_not_found"}, {"error", path}};

  services::CertificateInfo info;
  try {
    info = services::CertificateService().load_certificate(path, password);
  } catch (const std::invalid_argument& e) {
    // The loader's exception text is the only sign of a wrong password, so rewording it without
    // the word "password" would turn this reason into a plain error text.
    if (utils::ascii_lower(e.what()).find("password") != std::string::npos) {
      return {{"ok", false}, {"reason", "invalid_password"}};
    }
    return {{"ok", false}, {"error", e.what()}};
  } catch (const std::exception& e) {
    logger()->error("test_certificate: load failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }

  const ConnectionTargets& targets = connection_targets_;
  // A check supplied in connection_targets_ replaces the real network probe; likewise a test URL
  // set there replaces the default endpoint below.
  const bool online = targets.is_online ? targets.is_online(3.0) : utils::is_online(3.0);
  if (!online) return {{"ok", false}, {"reason", "offline"}};

  json result;
  try {
    services::AeatEndpoints endpoints = services::default_aeat_endpoints();
    if (!targets.aeat_test_url.empty()) endpoints.testing = targets.aeat_test_url;
    endpoints.ca_bundle_path = targets.aeat_ca_bundle;
    const services::AEATService aeat(config::get_verifactu_config().use_production, false,
                                     std::move(endpoints));
    result = aeat.test_connection(path, password);
  } catch (const std::exception& e) {
    logger()->error("test_certificate: AEAT call failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
  // An answer without "success" counts as a failure.
  if (!result.value("success", false)) {
    return {{"ok", false}, {"error", result.value("message", "Connection failed")}};
  }
  // The holder's names and the expiry date come from the certificate opened locally; only the
  // message comes from the AEAT call.
  return {{"ok", true},
          {"cert_name", info.subject_cn},
          {"cert_first_name", info.given_name},
          {"cert_surname", info.surname},
          {"valid_to", info.valid_to},
          {"message", result.value("message", "Connection successful")}};
}

json AppApi::set_visual_signature(const json& enabled) {
  if (!secure_config_->set_pdf_visual_signature(enabled)) return save_failed();
  return {{"ok", true}};
}

void AppApi::register_credential_settings_methods() {
  register_certificate_methods();
  register_own_key_methods();
  register_mail_settings_methods();
  register_alert_methods();
}

void AppApi::register_certificate_methods() {
  methods_.add({.name = "pick_certificate_file"},
               [this](const Args&) { return pick_certificate_file(); });
  methods_.add({.name = "save_certificate_config"},
               [this](const Args& args) { return save_certificate_config(args[0], args[1]); });
  methods_.add({.name = "get_issuer_certificates"},
               [this](const Args&) { return get_issuer_certificates(); });
  methods_.add({.name = "save_issuer_certificate"}, [this](const Args& args) {
    return save_issuer_certificate(args[0], args[1], args[2]);
  });
  methods_.add({.name = "delete_issuer_certificate"},
               [this](const Args& args) { return delete_issuer_certificate(args[0]); });
  methods_.add({.name = "test_certificate"},
               [this](const Args& args) { return test_certificate(args[0], args[1]); });
  methods_.add({.name = "set_visual_signature"},
               [this](const Args& args) { return set_visual_signature(args[0]); });
}

}  // namespace qv::api
