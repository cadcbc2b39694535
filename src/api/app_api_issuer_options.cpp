// Which issuer the page works for and what its country requires: the tax profile of a country,
// the issuer picker and the switch of the active issuer.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/tax_profiles.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/logging.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// {nif, name, label}: "Name (shown ID)" when both are set, else whichever is; an internal key
// shows no ID.
json issuer_option(const std::string& nif, const std::string& name) {
  // Only the label uses the shown ID. The "nif" field keeps the value as it came, internal key
  // included, so an option still identifies its issuer.
  const std::string shown = utils::public_tax_id(nif);
  // With name "Ana" and shown ID "X1" the label is "Ana (X1)"; without an ID it is "Ana", without
  // a name "X1", and with neither it is empty.
  std::string label = name.empty() ? shown : name;
  if (!name.empty() && !shown.empty()) label = name + " (" + shown + ")";
  return {{"nif", nif}, {"name", name}, {"label", label}};
}

}  // namespace

json AppApi::get_tax_profile(const json& country) const {
  try {
    std::string code = utils::strip(text_or_empty(country));
    // A blank country means the country of the active issuer, so the page can ask for the current
    // profile without knowing it.
    if (code.empty()) code = issuer_country(active_issuer_nif_or_none());
    const config::TaxProfile& profile = config::get_profile(code);
    json answer = profile.to_dict();
    // The answer names the country asked for, in its two-letter form, not the one in the profile.
    // The two differ when the profile is a generic one, which has no country of its own and is
    // marked as such on the next line.
    answer["country"] = utils::to_alpha2(code);
    answer["generic"] = profile.country.empty();
    return {{"ok", true}, {"profile", answer}};
  } catch (const std::exception& e) {
    logger()->error("get_tax_profile failed: {}", e.what());
    return {{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
  }
}

json AppApi::get_issuer_options() const {
  try {
    const services::CurrentIssuerProvider& provider = services::get_current_issuer_provider();
    const std::string active_nif = provider.get_active_nif();
    json issuers = json::array();
    for (const json& issuer : provider.list_issuers()) {
      issuers.push_back(issuer_option(text_or_empty(issuer.value("nif", json())),
                                      text_or_empty(issuer.value("name", json()))));
    }
    // Invoices are searched only when the registry lists nobody; one registered issuer is enough
    // to skip this, so the two sources are never mixed.
    if (issuers.empty()) {
      // Installations from before the registry: the issuers found on invoices.
      try {
        for (const auto& [nif, name] : storage_service_->get_issuers_with_invoices()) {
          issuers.push_back(issuer_option(nif, name));
        }
      } catch (const std::exception& e) {
        // A failed search is logged and goes no further: the answer is still ok, with whatever was
        // gathered, possibly an empty list.
        logger()->error("legacy issuer fallback failed: {}", e.what());
      }
    }
    // multi_emitter does not depend on how many issuers were found: it is true on success, even
    // for an empty list, and false only in the failure answer.
    return {
        {"ok", true}, {"issuers", issuers}, {"multi_emitter", true}, {"active_nif", active_nif}};
  } catch (const std::exception& e) {
    logger()->error("get_issuer_options failed: {}", e.what());
    // The failure answer carries the same keys as the successful one, with empty values, so the
    // picker can read it the same way.
    return {{"ok", false},
            {"issuers", json::array()},
            {"multi_emitter", false},
            {"active_nif", ""},
            {"error", e.what()}};
  }
}

json AppApi::set_active_issuer(const json& nif) {
  try {
    const std::string wanted = utils::strip(text_or_empty(nif));
    if (!services::get_current_issuer_provider().set_active(wanted)) {
      // A NIF the provider does not accept ends here, before the event, so listeners are not told
      // of a switch that did not happen.
      return {{"ok", false}, {"reason", "unknown_nif"}};
    }
    // The event follows a successful set_active, so a listener that asks the provider for the
    // active issuer is answered after the switch.
    emit("issuer:changed", {{"nif", nif}});
    return {{"ok", true}, {"nif", nif}};
  } catch (const std::exception& e) {
    logger()->error("set_active_issuer failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

void AppApi::register_issuer_option_methods() {
  methods_.add({.name = "get_tax_profile"},
               [this](const Args& args) { return get_tax_profile(args[0]); });
  methods_.add({.name = "get_issuer_options"},
               [this](const Args&) { return get_issuer_options(); });
  methods_.add({.name = "set_active_issuer"},
               [this](const Args& args) { return set_active_issuer(args[0]); });
}

}  // namespace qv::api
