// Each issuer's own Stripe key as the settings page lists and saves it: listed only masked,
// stored only after Stripe has accepted it, with the permissions it lacks reported.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/stripe_failures.h"
#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_service.h"
#include "utils/logging.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace stripe = services::stripe_service;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

// Both members are stored first because stripe_endpoint() builds its result from them. A service
// that does not exist yet is skipped; the wiring methods give it the current endpoint when they
// build it.
void AppApi::set_stripe_endpoint(std::string api_base, std::string ca_bundle_path) {
  stripe_api_base_ = std::move(api_base);
  stripe_ca_bundle_ = std::move(ca_bundle_path);
  if (invoice_stripe_service_) invoice_stripe_service_->set_endpoint(stripe_endpoint());
  if (stripe_debit_service_) stripe_debit_service_->set_endpoint(stripe_endpoint());
  if (stripe_event_poller_) stripe_event_poller_->set_endpoint(stripe_endpoint());
}

// An empty base leaves the default of StripeEndpoint in place, while the CA path is copied even
// when empty.
stripe::StripeEndpoint AppApi::stripe_endpoint() const {
  stripe::StripeEndpoint endpoint;
  if (!stripe_api_base_.empty()) endpoint.api_base = stripe_api_base_;
  endpoint.ca_bundle_path = stripe_ca_bundle_;
  return endpoint;
}

json AppApi::get_issuer_stripe_keys() const {
  try {
    const json masks = secure_config_->list_issuer_stripe_keys();
    json rows = json::array();
    for (const json& issuer : storage_service_->get_all_issuers()) {
      // The masks are looked up by normalised NIF, so the issuer's NIF has to take the same form
      // or a stored key would show as absent.
      const std::string nif =
          config::SecureConfig::normalise_cert_nif(text_or_empty(issuer.value("nif", json())));
      const auto mask = masks.find(nif);
      const std::string display = mask == masks.end() ? "" : mask->get<std::string>();
      // An issuer without a key still gets a row, with an empty display. The test flag is judged
      // from the masked text, so it depends on the mask keeping what is_test_key() looks at.
      rows.push_back({{"nif", nif},
                      {"name", text_or_empty(issuer.value("name", json()))},
                      {"key_display", display},
                      {"test_mode", stripe::is_test_key(display)}});
    }
    return {{"ok", true}, {"rows", rows}};
  } catch (const std::exception& e) {
    logger()->error("get_issuer_stripe_keys failed: {}", e.what());
    return {{"ok", false}, {"rows", json::array()}, {"error", e.what()}};
  }
}

// Each check returns before the store is touched, so a refused key leaves the saved one as it was.
// An empty key skips the checks and goes to the store as it is.
json AppApi::save_issuer_stripe_key(const json& nif_arg, const json& key_arg) {
  try {
    const std::string nif = utils::strip(text_or_empty(nif_arg));
    const std::string key = utils::strip(text_or_empty(key_arg));
    if (nif.empty()) return {{"ok", false}, {"reason", "nif_required"}};

    // True also stands for "not known": it stays so when the key is empty or the check throws.
    bool events_permission = true;
    json missing = json::array();
    if (!key.empty()) {
      if (!stripe::is_valid_key_format(key)) {
        return {{"ok", false}, {"reason", "invalid_key_format"}};
      }
      const stripe::StripeClient client(key, stripe::DEFAULT_TIMEOUT, stripe_endpoint());
      // A null answer means that verify_key() went through; anything else is the failure answer,
      // handed to the page unchanged.
      const json refused = answer_stripe_failures([&client]() -> json {
        client.verify_key();
        return nullptr;
      });
      if (!refused.is_null()) return refused;
      // Neither question blocks the save.
      try {
        events_permission = client.check_events_permission();
      } catch (const std::exception& e) {
        logger()->debug("stripe events permission check failed: {}", e.what());
      }
      try {
        // Maps each area to whether the key may use it: {"a": true, "b": false} reports ["b"]. If
        // reading stops halfway, the areas already found missing are still reported.
        const json granted = client.check_permissions();
        for (const auto& [area, allowed] : granted.items()) {
          if (!allowed.get<bool>()) missing.push_back(area);
        }
      } catch (const std::exception& e) {
        logger()->debug("stripe permissions check failed: {}", e.what());
      }
    }
    if (!secure_config_->set_issuer_stripe_key(nif, key)) {
      return {{"ok", false}, {"reason", "save_failed"}};
    }
    return {
        {"ok", true}, {"events_permission", events_permission}, {"missing_permissions", missing}};
  } catch (const std::exception& e) {
    logger()->error("save_issuer_stripe_key failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Arguments are positional: the NIF comes first, then the key.
void AppApi::register_stripe_key_methods() {
  methods_.add({.name = "get_issuer_stripe_keys"},
               [this](const Args&) { return get_issuer_stripe_keys(); });
  methods_.add({.name = "save_issuer_stripe_key"},
               [this](const Args& args) { return save_issuer_stripe_key(args[0], args[1]); });
}

}  // namespace qv::api
