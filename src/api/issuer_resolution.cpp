/*
 * Picks the default issuer from the store and works out issuer countries. resolve_default_issuer
 * chooses a stored row, and resolve_default_issuer_object turns that row into a record, using
 * issuer_country for its country. Each function catches std::exception and answers with its own
 * fallback, so callers see no error.
 */
#include "api/issuer_resolution.h"

#include <nlohmann/json.hpp>

#include "api/invoice_payload.h"
#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_issuer_directory.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {

std::string issuer_country(const services::StorageService& store, const std::string& nif,
                           const json& given) {
  try {
    if (utils::truthy(given)) {
      std::string code = utils::strip(utils::to_str(given));
      // A text of blanks is truthy but strips to "", so it falls through to the saved country.
      if (!code.empty()) return utils::normalise_country(code);
    }
    services::StorageIssuerDirectory issuers(store);
    return utils::normalise_country(config::stored_issuer_country(nif, &issuers));
  } catch (const std::exception&) {
    return "ESP";
  }
}

json resolve_default_issuer(const services::StorageService& store,
                            const config::SecureConfig& settings) {
  try {
    const json active = settings.get(std::string(services::IssuerRepository::ACTIVE_KEY), "");
    // A setting that is not text counts as unset, which leads to the first row.
    const std::string wanted = active.is_string() ? utils::upper(active.get<std::string>()) : "";
    json rows = store.get_all_issuers();
    if (!rows.is_array() || rows.empty()) return nullptr;
    if (!wanted.empty()) {
      for (const json& row : rows) {
        const json nif = row.value("nif", json());
        if (nif.is_string() && !nif.get_ref<const std::string&>().empty() &&
            utils::upper(nif.get_ref<const std::string&>()) == wanted) {
          return row;
        }
      }
    }
    // Also reached when the active tax ID matches no row. Taking the first row as the oldest
    // relies on the order get_all_issuers returns.
    return rows.front();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<models::Issuer> resolve_default_issuer_object(const services::StorageService& store,
                                                            const config::SecureConfig& settings) {
  try {
    const json row = resolve_default_issuer(store, settings);
    // The null of a missing default issuer ends here, before any field is read.
    if (!utils::truthy(row)) return std::nullopt;
    models::Issuer issuer = models::Issuer::from_dict(payload_party(row));
    // The country is not among the keys payload_party copies, so it is set separately, after the
    // tax ID the lookup needs.
    issuer.country_code = issuer_country(store, issuer.nif, row.value("country_code", json()));
    return issuer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv::api
