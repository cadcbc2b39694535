/*
 * Turns issuers and recipients into JSON objects and reads them back. One pair of templates
 * handles the fields both parties share, and the record's `kept` member links the two directions:
 * a number or null read into a text field is remembered there and written back as given while the
 * field is unchanged. A recipient is first read into plain RecipientFields, and the Recipient
 * constructor then filters its tax ID. Most optional keys are left out when they hold their
 * default, so the defaults used for reading and writing have to agree.
 */
#include "models/issuer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "models/record_values.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::models {
namespace {

// Set: neither absent nor empty (a boolean true, a non-zero number, non-empty text).
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }
bool is_set(const json* value) { return value && utils::truthy(*value); }

std::string value_or_empty(const std::optional<std::string>& value) {
  return is_set(value) ? *value : std::string();
}

// Keys of the fields that issuers and recipients share, in the order of both forms.
template <typename Party>
void write_party_keys(json& out, const Party& party) {
  const KeptValues& kept = party.kept;
  // Dereferences the optional without a check, so each use below first tests the field with
  // is_set.
  auto optional_form = [&](std::string_view key, const std::optional<std::string>& value) {
    return kept.form(key, *value);
  };
  out["name"] = kept.form("name", party.name);
  out["address"] = kept.form("address", party.address);
  out["nif"] = kept.form("nif", party.nif);
  // Email and phone are written even when absent, as empty text. They bypass `kept`, so a phone
  // given as a number comes back as text.
  out["email"] = value_or_empty(party.email);
  out["phone"] = value_or_empty(party.phone);
  if (is_set(party.postal_code))
    out["postal_code"] = optional_form("postal_code", party.postal_code);
  if (is_set(party.town)) out["town"] = optional_form("town", party.town);
  if (is_set(party.province)) out["province"] = optional_form("province", party.province);
  // Left out only for "ESP", the value read_party_keys gives a missing key. An empty code is still
  // written; otherwise it would come back as "ESP".
  if (party.country_code != "ESP")
    out["country_code"] = kept.form("country_code", party.country_code);
  if (is_set(party.person_type))
    out["person_type"] = optional_form("person_type", party.person_type);
  if (is_set(party.first_surname)) {
    out["first_surname"] = optional_form("first_surname", party.first_surname);
  }
  if (is_set(party.second_surname)) {
    out["second_surname"] = optional_form("second_surname", party.second_surname);
  }
}

// A set value upper-cased; upper-casing needs text.
std::string upper_set_text(const json& data, std::string_view key) {
  // An unset value returns before the type check: a currency of null or 0 gives empty text, while
  // a non-zero number throws.
  const json* value = find_key(data, key);
  if (!is_set(value)) return "";
  if (!value->is_string()) {
    throw std::invalid_argument(std::string(key) + " must be text to be upper-cased");
  }
  return utils::upper(value->get_ref<const std::string&>());
}

// Fields read through `party.kept` can be written back in their given form. For name, address, nif
// and country_code the default applies only to a missing key; a null there gives empty text. A
// null optional field stays none.
template <typename Party>
void read_party_keys(Party& party, const json& data) {
  party.name = party.kept.text_at(data, "name", "");
  party.address = party.kept.text_at(data, "address", "");
  party.nif = party.kept.text_at(data, "nif", "");
  party.email = nonempty_text_or_none_at(data, "email");
  party.phone = nonempty_text_or_none_at(data, "phone");
  party.postal_code = party.kept.optional_text_at(data, "postal_code");
  party.town = party.kept.optional_text_at(data, "town");
  party.province = party.kept.optional_text_at(data, "province");
  party.country_code = party.kept.text_at(data, "country_code", "ESP");
  party.person_type = party.kept.optional_text_at(data, "person_type");
  party.first_surname = party.kept.optional_text_at(data, "first_surname");
  party.second_surname = party.kept.optional_text_at(data, "second_surname");
}

// "7" gives "07"; other texts stay as trimmed; none or empty text gives "01".
std::string read_regime_key(const json* value) {
  if (!value || value->is_null() ||
      (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return "01";
  }
  std::string key = utils::strip(text_form(*value));
  // Only a single ASCII digit is padded: the number 7 becomes "7" and then "07", while "17" is
  // unchanged.
  if (key.size() == 1 && utils::is_ascii_digit(key[0])) key.insert(key.begin(), '0');
  return key;
}

}  // namespace

json Issuer::to_dict() const {
  json out = json::object();
  write_party_keys(out, *this);
  // Matches read_regime_key, which gives "01" for a missing key, so the written form always names
  // a regime.
  out["default_clave_regimen"] = default_clave_regimen.empty() ? "01" : default_clave_regimen;
  out["is_manager"] = is_manager;
  // These three keys appear only when they differ from the default that from_dict gives a missing
  // key.
  if (!secondary_id.empty()) out["secondary_id"] = secondary_id;
  if (!currency.empty()) out["currency"] = currency;
  if (!vat_registered) out["vat_registered"] = false;
  return out;
}

Issuer Issuer::from_dict(const json& data) {
  // Checked first because find_key treats a non-object as having no keys: a list would otherwise
  // read as an issuer made of defaults.
  require_object(data, "Issuer");
  Issuer issuer;
  read_party_keys(issuer, data);
  issuer.default_clave_regimen = read_regime_key(find_key(data, "default_clave_regimen"));
  issuer.is_manager = is_set(find_key(data, "is_manager"));
  issuer.secondary_id = nonempty_text_or_none_at(data, "secondary_id").value_or("");
  issuer.currency = upper_set_text(data, "currency");
  const json* registered = find_key(data, "vat_registered");
  // Only a JSON false turns registration off. A missing key, null, 0 or the text "false" leaves it
  // on.
  issuer.vat_registered = !(registered && registered->is_boolean() && !registered->get<bool>());
  return issuer;
}

Recipient::Recipient(RecipientFields fields) : RecipientFields(std::move(fields)) {
  // Runs when a recipient is built from fields, which covers from_dict and the default
  // constructor. Assigning `nif` afterwards does not pass through here.
  nif = utils::public_tax_id(nif);
}

json Recipient::to_dict() const {
  json out = json::object();
  write_party_keys(out, *this);
  // The type decides for both keys: a country without an identification type is not written.
  if (!id_type.empty()) {
    out["id_type"] = id_type;
    out["id_country"] = id_country;
  }
  if (recargo_equivalencia) out["recargo_equivalencia"] = true;
  return out;
}

Recipient Recipient::from_dict(const json& data) {
  require_object(data, "Recipient");
  RecipientFields fields;
  // This also records a non-text nif in `fields.kept`. For the number 123 the stored reading is
  // "123", so after the field is cleared below the two no longer match and to_dict does not bring
  // the number back.
  read_party_keys(fields, data);
  // public_tax_id takes only text: a number or null given as the tax ID is none.
  if (const json* nif = find_key(data, "nif"); nif && !nif->is_string()) fields.nif.clear();
  fields.id_type = nonempty_text_or_none_at(data, "id_type").value_or("");
  fields.id_country = upper_set_text(data, "id_country");
  fields.recargo_equivalencia = is_set(find_key(data, "recargo_equivalencia"));
  return Recipient(std::move(fields));
}

}  // namespace qv::models
