// The signing setup of the active issuer: which credentials it has and whether the first-start
// wizard opens, the own-key actions (create, export the certificate, export and import a
// passphrase-protected backup, delete), the credential that local signing tries first, and the
// invoice form's check before it issues. Where a key lives and its password never leave here.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/signing/own_key_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace own_keys = services::own_key_service;

// Reports and changes how the active issuer signs. Most key actions run through own_key_call,
// which resolves the issuer's tax ID once, hands it to the action and turns exceptions into an
// answer with a reason, so the actions themselves hold only their own checks and the call to the
// key service. Status, prompt and source live in the secure configuration under two keys, and the
// status and precheck methods combine them with the certificate pair on disk and the stored own
// key. Files to import must have been picked in a dialog of this run.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// Holds "certificate" or "own", the two values set_local_signing_source accepts. While it is
// unset, get_signing_setup_status derives the source from the certificate.
constexpr const char* SOURCE_KEY = "local_signing_source";
constexpr const char* PROMPT_DISMISSED_KEY = "signing_prompt_dismissed";

// The trimmed text is what keys and certificates are looked up by, and callers read an empty
// result as an issuer without a tax ID.
std::string issuer_nif(const json& issuer) {
  return utils::strip(text_or_empty(issuer.value("nif", json())));
}

// Null means that no own key exists for this tax ID; get_signing_setup_status depends on that to
// decide on the prompt.
json own_key_summary(const std::string& nif, config::SecureConfig& settings) {
  std::optional<own_keys::PublicInfo> info = own_keys::public_info(nif, &settings);
  return info ? info->to_dict() : json(nullptr);
}

// The answer of a settings write that the page shows as done or not saved.
json written(bool saved, json answer) {
  // Overwrites any ok the caller put in. A failed save of the source "own" therefore answers ok
  // false, source "own" and reason "save_failed".
  answer["ok"] = saved;
  if (!saved) answer["reason"] = "save_failed";
  return answer;
}

}  // namespace

bool AppApi::issuer_has_certificate(const std::string& nif) const {
  try {
    // Without a tax ID this is the global pair.
    const config::CertificatePair pair = secure_config_->get_issuer_certificate(nif);
    // A stored path is not enough: the file must still be there, and a pair with an empty password
    // counts as no certificate.
    return exists_on_disk(pair.path) && !pair.password.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Collects what the page needs to draw the signing setup and to decide whether the wizard opens.
json AppApi::get_signing_setup_status() const {
  const std::string nif = issuer_nif(signing_issuer());
  const bool has_certificate = issuer_has_certificate(nif);
  // Without a tax ID there is nothing to look a key up by, so the key service is not asked.
  const json own_key = nif.empty() ? json(nullptr) : own_key_summary(nif, *secure_config_);
  json source = secure_config_->get(SOURCE_KEY);
  // A saved choice wins even if that credential is no longer there. With none saved, an existing
  // certificate comes first, and otherwise the own key is named even before it is created.
  if (!utils::truthy(source)) source = has_certificate ? "certificate" : "own";
  // The wizard opens only for an issuer with a tax ID and neither credential, if it was not
  // dismissed and the settings_admin check returns no refusal. One failing condition is enough to
  // keep it closed.
  const bool prompt = !nif.empty() && !has_certificate && own_key.is_null() &&
                      !utils::truthy(secure_config_->get(PROMPT_DISMISSED_KEY, false)) &&
                      permission_denied("settings_admin").is_null();
  return {{"ok", true},         {"nif", nif},       {"has_certificate", has_certificate},
          {"own_key", own_key}, {"source", source}, {"prompt", prompt}};
}

// Frame shared by the own-key actions. The action gets a tax ID that is never empty, and may throw
// to report failure.
json AppApi::own_key_call(const OwnKeyAction& action) const {
  const json issuer = signing_issuer();
  const std::string nif = issuer_nif(issuer);
  if (nif.empty()) return {{"ok", false}, {"reason", "no_issuer"}};
  try {
    return action(nif, issuer);
  } catch (const own_keys::OwnKeyError& e) {
    // Handled apart so that the key service's own reason code reaches the page; other exceptions
    // get the fixed reason "exception" and are logged.
    return {{"ok", false}, {"reason", e.reason()}, {"error", e.what()}};
  } catch (const std::exception& e) {
    logger()->error("own key action failed: {}", e.what());
    return {{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
  }
}

json AppApi::create_own_key() const {
  return own_key_call([this](const std::string& nif, const json& issuer) {
    std::string country = text_or_empty(issuer.value("country_code", json()));
    // An issuer without a country code is taken as Spanish.
    if (country.empty()) country = "ESP";
    own_keys::create(nif, text_or_empty(issuer.value("name", json())), country,
                     secure_config_.get());
    // The summary is read back from the settings after the creation, so the page shows the key as
    // it is stored.
    return json{{"ok", true}, {"own_key", own_key_summary(nif, *secure_config_)}};
  });
}

json AppApi::export_own_public_key(const json& dest_path) const {
  return own_key_call([&](const std::string& nif, const json&) {
    const SaveTarget target = resolve_save_path(
        utils::strip(text_or_empty(dest_path)), "Quorvanta_clave_publica_" + nif + ".pem",
        {{"PEM (*.pem)", "*.pem"}, {"All files (*.*)", "*.*"}});
    // No path means that no destination was settled, and the target supplies the answer that says
    // why.
    if (!target.path) return target.refusal();
    return json{{"ok", true},
                {"path", own_keys::export_public(nif, *target.path, secure_config_.get())}};
  });
}

json AppApi::export_own_key_backup(const json& passphrase_arg, const json& dest_path) const {
  return own_key_call([&](const std::string& nif, const json&) {
    // Unlike the path, the passphrase is not trimmed: spaces at its ends count and become part of
    // it.
    const std::string passphrase = text_or_empty(passphrase_arg);
    // Length is measured in characters, not bytes, so an accented letter counts once. The check
    // comes before a destination is resolved, so a short passphrase fails without that step.
    if (utils::char_count(passphrase) < own_keys::MIN_PASSPHRASE) {
      return json{{"ok", false}, {"reason", "weak_passphrase"}};
    }
    const SaveTarget target =
        resolve_save_path(utils::strip(text_or_empty(dest_path)), "Quorvanta_clave_" + nif + ".p12",
                          {{"PKCS#12 (*.p12)", "*.p12"}, {"All files (*.*)", "*.*"}});
    if (!target.path) return target.refusal();
    return json{
        {"ok", true},
        {"path", own_keys::export_backup(nif, *target.path, passphrase, secure_config_.get())}};
  });
}

json AppApi::import_own_key_backup(const json& passphrase, const json& src_path) const {
  return own_key_call([&](const std::string& nif, const json&) {
    // An empty path asks the user through the open dialog. A path given by the page is accepted
    // only if a dialog answered it, or a folder holding it, in this run.
    std::string source = utils::strip(text_or_empty(src_path));
    if (source.empty()) {
      std::shared_ptr<BrowserWindow> window = main_window();
      if (!window) return json{{"ok", false}, {"reason", "no_window"}};
      std::optional<std::string> chosen = pick_file(
          *window, {{"PKCS#12 (*.p12;*.pfx)", "*.p12;*.pfx"}, {"All files (*.*)", "*.*"}});
      // Closing the dialog is not an error, so the answer carries cancelled in place of a reason.
      if (!chosen) return json{{"ok", false}, {"cancelled", true}};
      source = *chosen;
    } else if (!was_picked(source)) {
      return json{{"ok", false}, {"reason", "not_allowed"}};
    }
    // No minimum length is tested here, since the passphrase was fixed when the backup was made. A
    // failed import throws and is answered by own_key_call.
    own_keys::import_backup(nif, source, text_or_empty(passphrase), secure_config_.get());
    return json{{"ok", true}, {"own_key", own_key_summary(nif, *secure_config_)}};
  });
}

json AppApi::delete_own_key() const {
  return own_key_call([this](const std::string& nif, const json&) {
    // The service's result becomes ok directly, so a deletion that returns false answers without a
    // reason.
    return json{{"ok", own_keys::delete_(nif, secure_config_.get())}};
  });
}

json AppApi::dismiss_signing_prompt() {
  // Stops the wizard from opening by itself; the key and certificate actions stay available.
  return written(secure_config_->set(PROMPT_DISMISSED_KEY, true), json::object());
}

json AppApi::set_local_signing_source(const json& source_arg) {
  // A value that is not text becomes empty, which the next test refuses like any unknown source.
  const std::string source = source_arg.is_string() ? source_arg.get<std::string>() : "";
  if (source != "certificate" && source != "own") {
    return {{"ok", false}, {"reason", "invalid_source"}};
  }
  return written(secure_config_->set(SOURCE_KEY, source), {{"ok", true}, {"source", source}});
}

// Tells the invoice form whether the issuer can sign and, if it lacks an own key, whether one can
// be made on the spot.
json AppApi::precheck_invoice_cert() const {
  try {
    const json mode = secure_config_->get("verifactu_mode", "local_compliance");
    const std::string nif = issuer_nif(signing_issuer());
    // The tax ID is tested first; own_key_configured then checks for usable credentials, not only
    // for the key's public details.
    const bool own_key = !nif.empty() && own_key_configured();
    // Either credential satisfies cert_configured. An issuer with a certificate but no own key
    // gets cert_configured true and can_create_key true as well.
    return {{"ok", true},
            {"mode", mode},
            {"cert_configured", issuer_has_certificate(nif) || own_key},
            {"own_key", own_key},
            {"can_create_key", !nif.empty() && !own_key}};
  } catch (const std::exception& e) {
    logger()->error("precheck_invoice_cert failed: {}", e.what());
    // A failing check never stops the user from issuing.
    return {{"ok", false},
            {"mode", "local_compliance"},
            {"cert_configured", true},
            {"error", e.what()}};
  }
}

void AppApi::register_own_key_methods() {
  methods_.add({.name = "get_signing_setup_status"},
               [this](const Args&) { return get_signing_setup_status(); });
  methods_.add({.name = "create_own_key"}, [this](const Args&) { return create_own_key(); });
  methods_.add({.name = "export_own_public_key"},
               [this](const Args& args) { return export_own_public_key(args[0]); });
  // The passphrase comes first and the path second, in the backup export and the import alike.
  methods_.add({.name = "export_own_key_backup"},
               [this](const Args& args) { return export_own_key_backup(args[0], args[1]); });
  methods_.add({.name = "import_own_key_backup"},
               [this](const Args& args) { return import_own_key_backup(args[0], args[1]); });
  methods_.add({.name = "delete_own_key"}, [this](const Args&) { return delete_own_key(); });
  methods_.add({.name = "dismiss_signing_prompt"},
               [this](const Args&) { return dismiss_signing_prompt(); });
  methods_.add({.name = "set_local_signing_source"},
               [this](const Args& args) { return set_local_signing_source(args[0]); });
  methods_.add({.name = "precheck_invoice_cert"},
               [this](const Args&) { return precheck_invoice_cert(); });
}

}  // namespace qv::api
