#include "config/tax_profiles.h"

#include <array>
#include <nlohmann/json.hpp>

#include "config/tax_profiles/de.h"
#include "config/tax_profiles/es.h"
#include "config/tax_profiles/gb.h"
#include "config/tax_profiles/generic.h"
#include "config/tax_profiles/us.h"
#include "config/verifactu_mode.h"
#include "utils/countries.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"

namespace qv::config {

namespace {

// The countries with a profile of their own; every other country gets the generic profile.
constexpr std::array<const TaxProfile*, 4> PROFILES = {
    &tax_profiles::es::PROFILE, &tax_profiles::de::PROFILE, &tax_profiles::gb::PROFILE,
    &tax_profiles::us::PROFILE};

// A secondary ID is held only for printing where the profile has no check for it.
constexpr std::size_t SECONDARY_ID_MAX_CHARS = 30;

json text(std::string_view value) { return json(std::string(value)); }

}  // namespace

json IdSpec::to_dict() const {
  json out = json::object();
  out["key"] = text(key);
  out["label"] = text(label);
  out["placeholder"] = text(placeholder);
  return out;
}

json TaxProfile::to_dict() const {
  json out = json::object();
  out["country"] = text(country);
  out["primary_id"] = primary_id.to_dict();
  out["secondary_id"] = secondary_id ? secondary_id->to_dict() : json(nullptr);
  out["customer_id_required"] = customer_id_required;
  out["issuer_id_required"] = issuer_id_required;
  out["vat_registration"] = vat_registration;
  json name = json::object();
  name["key"] = text(tax_key);
  name["label"] = text(tax_name);
  out["tax_name"] = std::move(name);
  if (rates) {
    json list = json::array();
    for (double rate : *rates) {
      list.push_back(rate);
    }
    out["rates"] = std::move(list);
  } else {
    out["rates"] = nullptr;
  }
  out["default_rate"] = default_rate;
  out["withholding"] = withholding;
  out["recargo"] = recargo;
  out["simplified_limit"] = simplified_limit ? json(*simplified_limit) : json(nullptr);
  out["currency"] = text(currency);
  out["date_format"] = text(date_format);
  out["paper"] = text(paper);
  return out;
}

const TaxProfile& get_profile(std::string_view country) {
  const std::string code = utils::to_alpha2(country, "ES");
  for (const TaxProfile* profile : PROFILES) {
    if (profile->country == code) {
      return *profile;
    }
  }
  return tax_profiles::generic::PROFILE;
}

bool validate_tax_id(std::string_view value, std::string_view country_code, bool secondary) {
  const TaxProfile& profile = get_profile(country_code);
  const IdSpec* spec =
      secondary ? (profile.secondary_id ? &*profile.secondary_id : nullptr) : &profile.primary_id;
  return spec != nullptr && spec->check(value);
}

std::string customer_id_country(std::string_view issuer_country,
                                std::string_view customer_country) {
  // VERI*FACTU sends every customer ID of a Spanish issuer as a Spanish NIF.
  if (is_spanish_country(issuer_country)) {
    return "ESP";
  }
  std::string customer = utils::strip(customer_country);
  return customer.empty() ? std::string(issuer_country) : customer;
}

bool issuer_id_ok(std::string_view value, std::string_view country) {
  if (utils::is_internal_key(value)) {
    return !get_profile(country).issuer_id_required;
  }
  return validate_tax_id(value, country);
}

bool secondary_id_ok(std::string_view value, std::string_view country) {
  const std::string clean = utils::strip(value);
  if (clean.empty()) {
    return true;
  }
  if (!get_profile(country).secondary_id) {
    return utils::char_count(clean) <= SECONDARY_ID_MAX_CHARS;
  }
  return validate_tax_id(clean, country, true);
}

}  // namespace qv::config
