/*
 * Reads an invoice form payload and decides whether an invoice may be built from it. Apart from
 * payload_party, the readers rest on payload_value, which folds the empty values into null so that
 * callers have one empty case to handle. A value of the wrong type throws std::invalid_argument,
 * while a missing or invalid field becomes a reason code. validate_invoice_payload gathers those
 * codes and calls the two separate checks, which return the reason as text. Nothing is stored
 * between calls.
 */
#include "api/invoice_payload.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/tax_profiles.h"
#include "config/verifactu_checks.h"
#include "models/banking_info.h"
#include "models/record_values.h"
#include "services/issuing/invoice_clone.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {

json payload_value(const json& object, std::string_view key) {
  const json* found = models::find_key(object, key);
  // A stored 0 or false reads the same as an absent key, so a field where those values carry
  // meaning can't be read through here.
  if (found == nullptr || !utils::truthy(*found)) return nullptr;
  return *found;
}

json payload_object(const json& object, std::string_view key) {
  json value = payload_value(object, key);
  if (value.is_null()) return json::object();
  if (!value.is_object()) {
    throw std::invalid_argument(std::string(key) + " must be an object, not " + value.type_name());
  }
  return value;
}

std::string payload_given_text(const json& object, std::string_view key) {
  // The empty test runs before the type test: false or 0 gives "", while 5 or true throws.
  json value = payload_value(object, key);
  if (value.is_null()) return "";
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(key) + " must be text, not " + value.type_name());
  }
  return value.get<std::string>();
}

std::string payload_text(const json& object, std::string_view key) {
  return utils::strip(payload_given_text(object, key));
}

json payload_party(const json& party) {
  json keys = json::object();
  // Looks keys up directly, not through payload_value: a key set to null or "" is copied as it is,
  // and an absent key stays absent.
  for (std::string_view key : services::invoice_clone::PARTY_KEYS) {
    if (const json* value = models::find_key(party, key)) keys[std::string(key)] = *value;
  }
  return keys;
}

std::string payload_invoice_type(const json& payload) {
  std::string type = utils::upper(payload_text(payload, "invoice_type"));
  return type.empty() ? "F1" : type;
}

std::vector<std::string> validate_invoice_payload(const json& payload,
                                                  const IssuerCountryLookup& issuer_country) {
  if (!payload.is_object()) throw std::invalid_argument("the payload must be an object");
  std::vector<std::string> codes;

  const json issuer = payload_object(payload, "issuer");
  if (payload_text(issuer, "name").empty()) codes.emplace_back("issuer_name_required");
  const std::string issuer_nif = payload_text(issuer, "nif");
  // Looked up even when the tax ID is empty, because the recipient's country below is derived from
  // it too.
  const std::string country = issuer_country(issuer_nif, payload_value(issuer, "country_code"));
  if (issuer_nif.empty()) {
    codes.emplace_back("issuer_nif_required");
  } else if (!config::issuer_id_ok(issuer_nif, country)) {
    codes.emplace_back("invalid_issuer_nif");
  }

  // For "F2" the recipient isn't read at all, so even one that is not an object passes.
  if (payload_invoice_type(payload) != "F2") {
    const json recipient = payload_object(payload, "recipient");
    if (payload_text(recipient, "name").empty()) codes.emplace_back("recipient_name_required");
    const std::string tax_id = utils::public_tax_id(payload_text(recipient, "nif"));
    const std::string id_type = payload_text(recipient, "id_type");
    const std::string id_country =
        config::customer_id_country(country, payload_text(recipient, "country_code"));
    // Three cases: a missing tax ID matters only where the country's profile requires one; an
    // identifier type selects the foreign identifier rule; otherwise the ID must fit the country's
    // own format.
    if (tax_id.empty()) {
      if (config::get_profile(id_country).customer_id_required) {
        codes.emplace_back("recipient_nif_required");
      }
    } else if (!id_type.empty()) {
      if (!payload_recipient_id_error(payload).empty()) {
        codes.emplace_back("invalid_recipient_id");
      }
    } else if (!config::validate_tax_id(tax_id, id_country)) {
      codes.emplace_back("invalid_recipient_nif");
    }
  }

  if (!payload_iban_error(payload).empty()) codes.emplace_back("invalid_iban");
  // An empty list counts as empty, so it gives the same code as an absent key.
  if (payload_value(payload, "items").is_null()) codes.emplace_back("no_items");
  return codes;
}

std::string payload_iban_error(const json& payload) {
  models::BankingInfo banking = models::BankingInfo::from_dict(payload_object(payload, "banking"));
  return models::prepare_new_document_iban(banking);
}

std::string payload_recipient_id_error(const json& payload) {
  const json recipient = payload_object(payload, "recipient");
  const std::string identifier = utils::upper(payload_text(recipient, "nif"));
  std::string country = utils::upper(payload_text(recipient, "id_country"));
  const std::string id_type = payload_text(recipient, "id_type");
  // Type "02" can take its country from the identifier: "de123" is upper-cased to "DE123" and
  // gives "DE". Other types keep the empty country.
  if (id_type == "02" && country.empty()) country = utils::first_chars(identifier, 2);
  return config::recipient_id_error(payload_invoice_type(payload), id_type, country, identifier);
}

}  // namespace qv::api
